// The command line of loomcrest-demo-service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/demo_service/planner.h"
#include "tools/demo_service/server.h"

namespace loomcrest::demo {

struct ProgramOptions {
  PlannerOptions planner;
  ServerOptions server;
  std::string jobs_path;  // {"files": [...], "jobs": [...]}
  std::string port_file;  // written once listening
};

struct ParsedFlags {
  ProgramOptions options;
  std::optional<int> exit_code;  // set: print `output` on stderr and exit with it
  std::string output;
};

// args without the program name.
ParsedFlags ParseFlags(const std::vector<std::string>& args);

}  // namespace loomcrest::demo
