// parse_http_header over arbitrary responses, then the next request built
// from whatever state the response left (cookies, challenge).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/logger.h"
#include "session/acs_url.h"
#include "session/auth.h"
#include "session/httparser.h"
#include "session/httpgen.h"
#include "session/qbuf.h"

namespace {

std::optional<cwmp::session::AcsCredentials> credentials() {
    return cwmp::session::AcsCredentials{"cpe-user", "cpe-secret"};
}

// A fixed client nonce: a random one would make the digest, and so the
// code it runs through, differ from run to run.
std::string fixed_cnonce() { return "0a4f113b"; }

bool set_up() {
    def_level = 0;  // no logging: the logger is not open here
    cwmp::session::set_credential_source(&credentials);
    cwmp::session::set_cnonce_source(&fixed_cnonce);
    return cwmp::session::load_acs_connection("http://127.0.0.1:7547/acs") == 0;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = set_up();
    check(ready);
    static std::vector<char> buf(qbuf_node::kDataSize);
    cwmp::session::reset_http_state();

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string url;
    const int rc = parse_http_header(text, &url);
    check(rc >= 0 && rc <= 13 && rc != 5 && rc != 10);
    check(url.empty() || (rc == 2 && url.size() <= 255));

    const int n = gen_http_header(buf);
    if (n >= 0) {
        const std::string_view head(buf.data(), static_cast<std::size_t>(n));
        check(buf[static_cast<std::size_t>(n)] == '\0');
        check(head.ends_with("\r\n\r\n"));
        // Nothing the ACS sent may add a line to the request (or end it early).
        check(head.find("\r\n\r\n") == head.size() - 4);
        check(revise_http_cnt_len(buf, 1234) == 0);
    }
    (void)cwmp::session::mask_secrets(text);
    return 0;
}
