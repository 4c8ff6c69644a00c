// A file server's answer as the transfers read it: the head (status,
// end of head, lengths, transfer coding), a chunked body decoded against a
// FileSize as a download decodes it, the challenge chosen among the
// WWW-Authenticate headers and the Authorization line built from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/chunked.h"
#include "runtime/logger.h"
#include "session/auth.h"
#include "transfer/download.h"
#include "transfer/http_file.h"

namespace {

std::string fixed_cnonce() { return "0123456789abcdef0123456789abcdef"; }

bool set_up() {
    def_level = 0;  // no logging: the logger is not open here
    cwmp::session::set_cnonce_source(&fixed_cnonce);
    return true;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = set_up();
    check(ready);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace http = cwmp::transfer::http;
    const http::ResponseHead h = http::parse_head(text);
    check(h.status == 0 || (h.status >= 100 && h.status <= 999));
    if (h.body_offset) check(*h.body_offset >= 4 && *h.body_offset <= text.size());
    check(!(h.bad_length && h.content_length));
    check(!(h.chunked && h.coded));
    if (h.chunked) check(!h.content_length && !h.bad_length);
    if (h.chunked && h.body_offset) {
        // As a download reads it: the decoded file never beyond FileSize.
        constexpr std::size_t kFileSize = 99;
        cwmp::http::ChunkedLimits limits;
        limits.max_body = kFileSize;
        cwmp::http::ChunkedDecoder d(limits);
        std::string file;
        const auto st = d.feed(text.substr(*h.body_offset), file);
        check(file.size() <= kFileSize && file.size() == d.body_size());
        check(!d.body_over_limit() || st == cwmp::http::ChunkedStatus::TooLarge);
    }
    const auto inside = [&](std::string_view v) {
        return v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size();
    };
    if (const auto c = http::pick_challenge(text)) check(inside(c->scheme) && inside(c->params));
    std::string line;
    const int r = get_auth_info(text, line, "http://127.0.0.1:8080/fw.img", "user", "secret");
    check(r == 0 || r == -1 || r == -2);
    check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
    return 0;
}
