// The cookie parser and the Cookie lines written back. Every input line is
// one header value; its first byte chooses Set-Cookie (even) or Set-Cookie2
// (odd), so one input can fill, replace and overflow the cookie table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/logger.h"
#include "session/acs_url.h"
#include "session/httparser.h"
#include "session/httpgen.h"

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    def_level = 0;
    cwmp::session::reset_http_state();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty()) continue;
        const bool v2 = (static_cast<unsigned char>(line[0]) & 1) != 0;
        line.remove_prefix(1);
        if (line.find('\r') != std::string_view::npos) continue;  // header lines never hold one
        if (parse_cookie(line, v2) == 0) {
            if (v2) set_cookie = 0;
            else set_cookie = 1;
            have_cookie_flag = 1;
        }
    }
    // The table stays dense: no named entry after a free one.
    bool free_seen = false;
    for (const auto& e : session_cookie_array) {
        check(!(free_seen && !e.name.empty()));
        free_seen |= e.name.empty();
    }
    for (int solve : {0, 1}) {
        solve_Tembrix = solve;
        std::string out;
        check(gen_cookie_info(out) == 0);
        check(out.find('\n') == std::string::npos || out.starts_with("Cookie2: $Version=\"1\"\r\n"));
        check(out.find("Cookie: ") != std::string::npos);
    }
    return 0;
}
