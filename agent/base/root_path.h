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

// root_path of a fixed path that a function asks for on every call: kept for
// the thread, made again only when CPE_ROOT changes (tests change it within
// one process).
class RootPathCache {
public:
    explicit RootPathCache(std::string_view absolute) : absolute_(absolute) {}
    const std::string& get() {
        const char* r = std::getenv("CPE_ROOT");
        const std::string_view now = r != nullptr ? r : "";
        if (!made_ || now != env_) {
            env_.assign(now);
            path_ = root_path(absolute_);
            made_ = true;
        }
        return path_;
    }

private:
    std::string_view absolute_;
    std::string env_;
    std::string path_;
    bool made_ = false;
};

}  // namespace cwmp::sys
