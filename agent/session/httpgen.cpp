/*
 * Builds the HTTP request heads the agent posts to the ACS and writes them into a caller's buffer.
 * build_header assembles the lines in a std::string, adding the cookie lines from gen_cookie_info
 * when cookie_line_due says so and an Authorization line from gen_auth_header while auth_status is
 * set, then copies the text with a NUL and wipes the string. A POST with a body gets a
 * Content-Length placeholder, so revise_http_cnt_len must run on the same buffer after
 * gen_http_header, once the body length is known. Credentials come from an installed source or the
 * agent configuration, and their copies are zeroed after use.
 */
#include "session/httpgen.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "runtime/agent_conf.h"
#include "runtime/logger.h"
#include "session/acs_url.h"
#include "session/auth.h"
#include "session/httparser.h"

std::uint32_t nonce_count = 0;

namespace {

constexpr cwmp::LogSite kLog{8, "httpgen.c"};

// "Content-Length:" followed by seven blanks leaves room for a length of up to 9999999;
// revise_http_cnt_len looks for this exact text.
constexpr std::string_view kPlaceholder = "Content-Length:       ";

// clear only drops the length, so the characters are zeroed first to keep them out of the string's
// storage.
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

std::optional<cwmp::session::AcsCredentials> from_agent_conf() {
    agent_conf_record conf{};
    if (get_agent_conf(&conf) != 0) return std::nullopt;
    cwmp::session::AcsCredentials c{std::string(cwmp::text::view(conf.acs_username)),
                                    std::string(cwmp::text::view(conf.acs_password))};
    // The record held the password, so it is zeroed once the copy is made.
    explicit_bzero(&conf, sizeof conf);
    return c;
}

cwmp::session::CredentialSource credential_source = nullptr;

std::optional<cwmp::session::AcsCredentials> read_credentials() {
    // An installed source takes precedence; without one the agent configuration is read on every
    // call.
    return credential_source != nullptr ? credential_source() : from_agent_conf();
}

// Lines 1 to 10 of both request forms; empty_post selects the empty POST.
int build_header(std::span<char> buf, bool empty_post, std::string_view body) {
    std::string h;
    h.reserve(1024);
    const std::string path = cwmp::session::acs_request_path();
    h.append("POST ").append(path.empty() ? std::string_view("/") : std::string_view(path));
    h.append(" HTTP/1.1\r\n");
    h.append("Host:").append(cwmp::session::host_header_text()).append("\r\n");
    h.append("User-Agent:TR069_AGENT/1.0\r\n");
    // The empty POST's length is fixed at 0; a POST with a body gets the placeholder, which is
    // patched later.
    h.append(empty_post ? std::string_view("Content-Length:0") : kPlaceholder).append("\r\n");
    h.append("Connection:keep-alive\r\n");
    h.append(empty_post ? "Content-Type: text/plain; charset=utf-8" : "Content-Type:text/xml; charset=utf-8");
    h.append("\r\n");
    h.append("SOAPAction:");
    // SOAPAction has an empty value. Each optional line is preceded here by the CR LF that ends
    // the line before it, because gen_cookie_info and gen_auth_header append without a final CR
    // LF.
    if (cwmp::session::cookie_line_due()) {
        h.append("\r\n");
        (void)gen_cookie_info(h);
    }
    if (auth_status != 0) {
        h.append("\r\n");
        if (gen_auth_header(h, body) != 0) {
            wipe(h);
            return -1;
        }
    }
    // Ends the last line and adds the empty line that closes the head.
    h.append("\r\n\r\n");
    // The extra byte is for the NUL, so a 300-character head needs a buffer of at least 301.
    if (h.size() + 1 > buf.size()) {
        CPE_LOG(kLog, 1, "The http header does not fit the buffer\n");
        wipe(h);
        return -1;
    }
    std::memcpy(buf.data(), h.data(), h.size());
    buf[h.size()] = '\0';
    const int n = static_cast<int>(h.size());
    wipe(h);  // it may hold the credentials
    return n;
}

void append_pair(std::string& out, const cookie_entry& e) { out.append(e.name).append("=").append(e.value); }

}  // namespace

namespace cwmp::session {
void reset_nonce_count() { nonce_count = 0; }
void set_credential_source(CredentialSource source) { credential_source = source; }
}  // namespace cwmp::session

int gen_http_header(std::span<char> buf, std::string_view body) { return build_header(buf, false, body); }

int gen_http_header_empty(std::span<char> buf) { return build_header(buf, true, {}); }

int gen_cookie_info(std::string& out) {
    cwmp::MutexLock lk(cookie_lock);
    // Pairs are joined by ';' and the loop stops at the first entry with an empty name.
    if (set_cookie == 1 && solve_Tembrix.load() == 1) {
        out.append("Cookie: ");
        for (std::size_t i = 0; i < kMaxCookies && !tembrix_setcookie_array[i].name.empty(); ++i) {
            if (i > 0) out.append(";");
            append_pair(out, tembrix_setcookie_array[i]);
        }
    } else if (set_cookie == 1) {
        // Set-Cookie without that flag: a Cookie2 line announcing version 1 is placed ahead of the
        // Cookie line.
        out.append("Cookie2: $Version=\"1\"\r\n");
        out.append("Cookie: ");
        for (std::size_t i = 0; i < kMaxCookies && !session_cookie_array[i].name.empty(); ++i) {
            if (i > 0) out.append(";");
            append_pair(out, tembrix_setcookie_array[i]);
        }
    } else {
        // Set-Cookie2: the version comes first, then each pair with its non-empty attributes, e.g.
        // Cookie: $Version="1";a=b;$Path=/acs.
        CPE_LOG(kLog, 4, "Send Set-Cookie2!\n");
        out.append("Cookie: $Version=\"").append(std::to_string(cookie_version)).append("\"");
        for (std::size_t i = 0; i < kMaxCookies && !session_cookie_array[i].name.empty(); ++i) {
            const cookie_entry& e = tembrix_setcookie_array[i];
            out.append(";");
            append_pair(out, e);
            if (!e.path.empty()) out.append(";$Path=").append(e.path);
            if (!e.domain.empty()) out.append(";$Domain=").append(e.domain);
            if (!e.port.empty()) out.append(";$Port=").append(e.port);
        }
    }
    return 0;
}

int gen_auth_header(std::string& out, std::string_view body) {
    std::string line;
    if (auth_status == 1) {
        auto cred = read_credentials();
        if (!cred) return -1;
        const int rc = get_basic_auth_info(line, cred->username, cred->password);
        wipe(cred->password);
        if (rc != 0) return -1;
    } else {
        digest_auth.nc = "0";
        auto cred = read_credentials();
        if (!cred) return -1;
        digest_auth.username = cred->username;
        digest_auth.password = cred->password;
        wipe(cred->password);
        // The count is raised before it is formatted, so the first request after reset_nonce_count
        // carries 00000001; "%08x" zero-pads, so a count of 26 gives 0000001a.
        ++nonce_count;
        char nc[16];
        std::snprintf(nc, sizeof nc, "%08x", static_cast<unsigned>(nonce_count));
        digest_auth.nc = nc;
        digest_auth.algorithm = "MD5";
        const int rc = get_digest_auth_info(digest_auth, line, body);
        wipe(digest_auth.password);  // refilled before every request
        if (rc != 0) return -1;
    }
    out.append(line);
    wipe(line);
    return 0;
}

int revise_http_cnt_len(std::span<char> buf, std::size_t body_len) {
    const std::string_view text = cwmp::text::view(std::span<const char>(buf.data(), buf.size()));
    const auto pos = text.find(kPlaceholder);
    const std::string digits = std::to_string(body_len);
    // Besides a missing placeholder, this rejects text with no NUL inside buf (the view then spans
    // the whole buffer) and lengths that need more than seven digits.
    if (pos == std::string_view::npos || text.size() == buf.size() || digits.size() > 7) {
        CPE_LOG(kLog, 1, "revise_http_cnt_len: Can't find the             place of content-length\n");
        return -1;
    }
    const std::size_t start = pos + 15;           // after "Content-Length:"
    const std::size_t tail = start + 7;           // first character after the blanks
    const std::size_t tail_len = text.size() - tail + 1;  // with the NUL
    // The regions overlap, hence memmove. For body_len 1234, the tail and its NUL move left by
    // three and "Content-Length:1234" remains.
    std::memmove(buf.data() + start + digits.size(), buf.data() + tail, tail_len);
    std::memcpy(buf.data() + start, digits.data(), digits.size());
    return 0;
}
