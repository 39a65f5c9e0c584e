/*
 * Readies a job in two passes over its JSON. PrepareJob first expands the placeholder in a copy,
 * then WithOwnChecksum compares the finished video_url with the same base URL. In the other order
 * a URL still written with the placeholder would match no file, and its checksum would stay unset.
 */
#include "tools/demo_service/job_input.h"

namespace loomcrest::demo {

using nlohmann::json;

namespace {

// The name of an own file a URL points at: base_url/files/NAME, nothing after.
std::string OwnFileName(std::string_view url, std::string_view base_url) {
  std::string prefix = std::string(base_url) + "/files/";
  if (!url.starts_with(prefix)) {
    return "";
  }
  // With base_url B, B/files/a.mp4 gives "a.mp4", while B/files/a.mp4?x=1 and B/files/sub/a.mp4
  // give "", which the caller takes as "not an own file".
  std::string_view name = url.substr(prefix.size());
  return name.find_first_of("/?#") == std::string_view::npos ? std::string(name) : "";
}

}  // namespace

nlohmann::json WithOwnChecksum(nlohmann::json job, std::string_view base_url, DemoFiles& files) {
  if (!job.is_object() || !job.contains("payload") || !job["payload"].is_object()) {
    return job;
  }
  nlohmann::json& payload = job["payload"];
  if (!payload.contains("download") || !payload["download"].is_object() ||
      !payload["download"].contains("instruction") || !payload["download"]["instruction"].is_object()) {
    return job;
  }
  nlohmann::json& ins = payload["download"]["instruction"];
  // An absent mode counts as "single".
  if (ins.contains("sha256") || !ins.contains("video_url") || !ins["video_url"].is_string() ||
      ins.value("mode", std::string("single")) != "single") {
    return job;
  }
  std::string name = OwnFileName(ins["video_url"].get<std::string>(), base_url);
  if (name.empty()) {
    return job;
  }
  if (auto f = files.Find(name)) {
    ins["sha256"] = f->sha256;
  }
  return job;
}

json ExpandBaseURL(const json& v, const std::string& base_url) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    constexpr std::string_view kVar = "{{base_url}}";
    // The search resumes behind the inserted text, so a base_url that held the placeholder itself
    // could not loop forever.
    for (size_t pos = s.find(kVar); pos != std::string::npos; pos = s.find(kVar, pos + base_url.size())) {
      s.replace(pos, kVar.size(), base_url);
    }
    return s;
  }
  if (v.is_object() || v.is_array()) {
    json out = v;
    // Iterating an object yields its values only, so a placeholder in a key stays.
    for (auto& item : out) {
      item = ExpandBaseURL(item, base_url);
    }
    return out;
  }
  return v;
}

json PrepareJob(const json& job, const std::string& base_url, DemoFiles& files) {
  return WithOwnChecksum(ExpandBaseURL(job, base_url), base_url, files);
}

}  // namespace loomcrest::demo
