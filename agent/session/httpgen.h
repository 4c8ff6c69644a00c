// The HTTP requests the agent sends to the ACS: a POST with a SOAP body or an
// empty POST, with the session's cookies and, once the ACS asked for it, an
// Authorization line. Written into a caller's buffer, never past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "session/httparser.h"  // cookie_lock

// Digest nonce count of the current challenge: raised before every
// authenticated request; restarts at every challenge and every session.
// Handler thread.
extern std::uint32_t nonce_count;

// Header of a POST with body, with a Content-Length placeholder (seven
// blanks) for revise_http_cnt_len; NUL-terminated in buf. `body` is the body
// that will follow (a Digest answer with qop "auth-int" covers it). Returns
// the header length, or -1 when it does not fit buf (with its NUL) or the
// Authorization line cannot be made.
[[nodiscard]] int gen_http_header(std::span<char> buf, std::string_view body = {}) EXCLUDES(cookie_lock);

// A whole empty POST (Content-Length:0, text/plain); its length or -1.
[[nodiscard]] int gen_http_header_empty(std::span<char> buf) EXCLUDES(cookie_lock);

// Appends the cookie line(s) to out, without a final CR LF. Returns 0.
[[nodiscard]] int gen_cookie_info(std::string& out) EXCLUDES(cookie_lock);

// Appends the Authorization line to out, without a final CR LF; 0, or -1 when
// the ACS credentials cannot be read. `body`: the request's entity body.
[[nodiscard]] int gen_auth_header(std::string& out, std::string_view body = {});

// Replaces the placeholder of the NUL-terminated request in buf by the body
// length in decimal and closes the gap (the text becomes 7 - digits shorter).
// 0, or -1 when the text has no placeholder.
[[nodiscard]] int revise_http_cnt_len(std::span<char> buf, std::size_t body_len);

namespace cwmp::session {

// Session start: the first authenticated request carries nc 00000001.
void reset_nonce_count();

struct AcsCredentials {
    std::string username;
    std::string password;
};

// Where gen_auth_header reads the ACS credentials from: by default the agent
// configuration (get_agent_conf). Tests install their own; nullptr restores
// the default. Set it before the session threads run.
using CredentialSource = std::optional<AcsCredentials> (*)();
void set_credential_source(CredentialSource source);

}  // namespace cwmp::session
