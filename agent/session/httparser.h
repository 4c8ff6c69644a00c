// Classification of the ACS's HTTP responses, and the state they leave
// behind: the cookies the ACS set and its authentication challenge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"

// Results of parse_http_header (the values are what callers compare).
enum class http_result : int {
    STATUS_OK = 0,               // 200 with a complete body (or no length given)
    STATUS_NEED_AUTH = 1,        // 401 with a Digest or Basic challenge
    STATUS_NEED_REDIRECTD = 2,   // 302 or 307 with a usable Location
    STATUS_NO_CONTENT = 3,       // 204, or 200 with Content-Length 0
    CONTENT_NOT_SUPPORT = 4,     // 200 whose Content-Type is not XML, HTML or plain text
    UNKNOW_STATUS_CODE = 6,      // any status not listed here
    FORMAT_ERROR = 7,            // a malformed cookie
    DATA_NOT_FULL = 8,           // the header block or the body has not all arrived
    PARSER_ERROR = 9,            // unreadable status line, 301, 302/307 without usable Location, 401 without usable challenge
    STATUS_NOT_FOUND = 11,       // 404
    STATUS_BAD_REQUEST = 12,     // 400
    STATUS_OTHER_CODE = 13,      // 402, 403, 405-417, 421-426
};

constexpr int to_int(http_result r) { return static_cast<int>(r); }

struct cookie_entry {
    std::string name;  // empty: free entry
    std::string value;
    std::string path;
    std::string domain;
    std::string port;
};

inline constexpr std::size_t kMaxCookies = 20;

// Guards the cookie tables and flags: the response parser stores cookies,
// the request generator writes them back, the session start and a normal
// end clear them (all in the handler thread today; the lock keeps the pair
// safe whatever thread parses). A leaf: only the logger's lock is taken
// under it.
extern cwmp::Mutex cookie_lock;

// Cookies of this session (cleared at session start by the handler) and the
// table the Cookie line is written from (overwritten entry by entry only).
extern std::array<cookie_entry, kMaxCookies> session_cookie_array GUARDED_BY(cookie_lock);
extern std::array<cookie_entry, kMaxCookies> tembrix_setcookie_array GUARDED_BY(cookie_lock);
extern int set_cookie GUARDED_BY(cookie_lock);              // 1 after a Set-Cookie, 0 after a Set-Cookie2
extern int have_cookie_flag GUARDED_BY(cookie_lock);        // 1 once any cookie header was seen
extern int tembrix_setcookie_flag GUARDED_BY(cookie_lock);  // 1 once a Set-Cookie came with a 401
extern unsigned cookie_version GUARDED_BY(cookie_lock);     // the last Version attribute
// Handler thread: set by a challenge, cleared at a normal end of session.
extern int auth_status;             // 0 none, 1 Basic, 2 Digest

// Classifies one response: status line, header lines and (for 200) whether
// the body announced by Content-Length has arrived. text may stop anywhere;
// it is read up to its first NUL. On 302 or 307 with a usable Location the
// URL it points to is stored in *redirect_url (when given) and *temporary
// (when given) says whether it was a 307: an absolute "http://" or
// "https://" URL as it is, "//host/..." and "/path" (on the current ACS's
// host and port) with the current scheme; any other Location (other
// schemes, relative paths without "/", longer than 255 characters) is not
// usable and gives PARSER_ERROR, and so does a plain "http://" Location
// while the current ACS is reached over https (the agent never leaves the
// certificate checks behind). The caller follows the redirect: a 302 moves
// the agent to the new URL for good, a 307 for the session being redirected.
// Returns an http_result value.
[[nodiscard]] int parse_http_header(std::string_view text, std::string* redirect_url = nullptr,
                                    bool* temporary = nullptr) EXCLUDES(cookie_lock);

// Copies text up to its first CR or LF, at most line.size() - 1 characters,
// into line with a NUL; returns the length copied (0 for an empty line).
[[nodiscard]] int get_line(std::span<char> line, std::string_view text);

// Parses a Set-Cookie (set_cookie2 false: one cookie) or Set-Cookie2 value
// (one or more, comma-separated) and stores the cookies; 0 or -1.
[[nodiscard]] int parse_cookie(std::string_view value, bool set_cookie2) EXCLUDES(cookie_lock);

// Parses and stores one cookie "name=value[;attr...]"; 0 or -1.
[[nodiscard]] int get_set_cookie2(std::string_view cookie) EXCLUDES(cookie_lock);

namespace cwmp::session {

// How the body of a response is delimited, from its head alone.
struct MessageFraming {
    bool head_complete = false;   // the empty line that ends the head has arrived
    std::size_t body_offset = 0;  // first byte after that line
    int status = 0;               // the status code (0: none readable)
    bool bodiless = false;        // 1xx, 204, 304: never a body, whatever the head says
    bool chunked = false;         // a body in the chunked coding (Transfer-Encoding)
    // The Content-Length of a body sent whole (none when chunked, absent or
    // not a number).
    std::optional<std::uint64_t> content_length;
};
// Reads the status line and the head of text (it may stop anywhere).
MessageFraming message_framing(std::string_view text);

// The head of a response whose chunked body has been decoded into body_len
// bytes: its Transfer-Encoding and Content-Length lines dropped, one
// "Content-Length:" line with body_len added before the empty line that ends
// it. `head` is the status line and the header lines with that empty line.
std::string head_for_decoded_body(std::string_view head, std::size_t body_len);

// Whether a response says the ACS closes the connection after it.
bool announces_close(std::string_view response);

// Clears session_cookie_array.
void reset_session_cookies() EXCLUDES(cookie_lock);
// Session start: no cookie header seen yet and an empty table of this
// session's cookies.
void begin_session_cookies() EXCLUDES(cookie_lock);
// A normal end of session: the cookie flags cleared (the tables are
// overwritten by later cookies).
void end_session_cookies() EXCLUDES(cookie_lock);
// have_cookie_flag, read under its lock.
int cookie_header_seen() EXCLUDES(cookie_lock);
// Whether the next request carries a Cookie line (a cookie header was seen
// in this session, or with a challenge).
bool cookie_line_due() EXCLUDES(cookie_lock);
// Clears every cookie and authentication state of this module, both tables
// included (tests, fuzzing).
void reset_http_state() EXCLUDES(cookie_lock);

}  // namespace cwmp::session
