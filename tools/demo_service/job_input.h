// A job as the admin gives it, made ready for the queue: "{{base_url}}"
// expanded, and the sha256 of the service's own files filled in.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/demo_service/files.h"

namespace loomcrest::demo {

// Replaces "{{base_url}}" in every text inside v.
nlohmann::json ExpandBaseURL(const nlohmann::json& v, const std::string& base_url);

// The job with "sha256" in its instruction when its video_url is
// base_url/files/NAME of a file the service has. A job that names a
// "sha256" of its own (null included) and any other job stay as they are.
nlohmann::json WithOwnChecksum(nlohmann::json job, std::string_view base_url, DemoFiles& files);

// Both, in this order.
nlohmann::json PrepareJob(const nlohmann::json& job, const std::string& base_url, DemoFiles& files);

}  // namespace loomcrest::demo
