// Start-up: the command-line settings and the global initialisation.
#pragma once

#include <string>

// Configuration and log directories from the command line; each must begin
// and end with "/". Set by main before any other thread starts.
extern std::string conf_dir;
extern std::string log_dir;

// Global initialisation in its fixed order; 0, or -1 at the first failing step.
[[nodiscard]] int init_cpe();

namespace cwmp::runtime {
// Writes one system-log line at user.info.
void syslog_info(const char* text);
}  // namespace cwmp::runtime
