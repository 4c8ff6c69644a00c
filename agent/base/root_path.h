// Fixed absolute paths of the system resolve under the root prefix given by
// the environment variable CPE_ROOT (unset or empty: "/"), so a whole router
// can live in a directory. Header-only: the stand-ins and lb_pkt_gen use it
// without linking the agent.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace cwmp::sys {

inline std::string root_path(std::string_view absolute) {
    const char* r = std::getenv("CPE_ROOT");
    std::string root = (r != nullptr) ? r : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.empty()) return std::string(absolute);
    std::string out = root;
    if (absolute.empty() || absolute.front() != '/') out += '/';
    out += absolute;
    return out;
}

}  // namespace cwmp::sys
