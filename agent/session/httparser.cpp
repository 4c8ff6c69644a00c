/*
 * Reads the ACS's HTTP responses for the session: parse_http_header classifies a response by its
 * status and, for 200, 302/307 and 401, walks its header lines; message_framing and
 * head_for_decoded_body work out and rewrite how a body is framed, and announces_close spots a
 * "Connection: close". Cookies from Set-Cookie and Set-Cookie2 go through parse_cookie and
 * get_set_cookie2 into two fixed arrays indexed alike. Those arrays and the cookie flags are
 * shared with other threads and touched only under cookie_lock, while a 401 challenge fills the
 * global digest_auth record and auth_status. The reset functions clear this state at the start and
 * end of a session.
 */
#include "session/httparser.h"

#include <optional>

#include "base/chunked.h"
#include "base/text.h"
#include "runtime/logger.h"
#include "session/acs_url.h"
#include "session/auth.h"
#include "session/httpgen.h"

// Guards both cookie arrays, set_cookie, have_cookie_flag, tembrix_setcookie_flag and
// cookie_version; auth_status is written without it.
cwmp::Mutex cookie_lock;
std::array<cookie_entry, kMaxCookies> session_cookie_array;
std::array<cookie_entry, kMaxCookies> tembrix_setcookie_array;
// 1 once a Set-Cookie header of a 200 or 401 parsed well, 0 again after a Set-Cookie2 header.
int set_cookie = 0;
int have_cookie_flag = 0;
int tembrix_setcookie_flag = 0;
unsigned cookie_version = 0;
// 0 before any challenge, then what parse_challenge chose: 1 for Basic, 2 for Digest.
int auth_status = 0;

namespace {

using cwmp::text::icontains;
using cwmp::text::iequals;
using cwmp::text::istarts_with;

constexpr cwmp::LogSite kLog{8, "httparser.c"};

constexpr std::size_t kMaxUrl = 255;  // what the configuration's acs_url holds
constexpr std::size_t kMaxStatusLine = 512;

// Only space and tab count, so trim leaves CR and LF in place.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// ASCII only and independent of the locale, unlike std::isalnum.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The text of a header line after its name (the name includes the colon).
std::string_view header_value(std::string_view line, std::string_view name) {
    // The caller has already matched the name, ignoring case, so only its length is used here.
    return trim(line.substr(name.size()));
}

// Header lines of a response, one at a time. A line is the text up to its
// first CR or LF; the next one starts after the following LF.
class HeaderLines {
public:
    // first is the offset just past the status line's LF.
    HeaderLines(std::string_view text, std::size_t first) : text_(text), pos_(first) {}
    // The next line, or nullopt at the empty line that ends the header (or
    // when the text ends first: complete() then says false).
    std::optional<std::string_view> next() {
        if (done_) return std::nullopt;
        // A last line with no LF ends the walk without completing the header, so a block cut
        // mid-line reads as incomplete.
        const auto lf = text_.find('\n', pos_);
        if (lf == std::string_view::npos) {
            done_ = true;
            return std::nullopt;
        }
        std::string_view line = text_.substr(pos_, lf - pos_);
        const auto cr = line.find('\r');
        if (cr != std::string_view::npos) line = line.substr(0, cr);
        pos_ = lf + 1;
        if (line.empty()) {
            done_ = true;
            complete_ = true;
            // Offset of the first byte after the empty line; body() means something only when
            // complete_ is true.
            body_ = pos_;
            return std::nullopt;
        }
        return line;
    }
    bool complete() const { return complete_; }
    std::string_view body() const { return text_.substr(body_); }

private:
    std::string_view text_;
    std::size_t pos_;
    std::size_t body_ = 0;
    bool done_ = false;
    bool complete_ = false;
};

// Attribute names: a cookie may not be named like one, and these are the
// only attributes accepted.
constexpr std::string_view kIgnoredAttributes[] = {"CommentURL", "Comment", "Discard", "Max-Age",
                                                   "Secure",     "expires", "HttpOnly", "SameSite"};
constexpr std::string_view kReservedNames[] = {"Comment", "CommentURL", "Discard", "Domain", "Max-Age",  "Path",
                                               "Port",    "Secure",     "Version", "expires", "HttpOnly", "SameSite"};

// Splits s at `sep` outside double-quoted values.
template <class F>
bool split_outside_quotes(std::string_view s, char sep, F&& each) {
    // A quote opens only before a letter, digit, '/' or '.', and closes only before ',', ';' or
    // the end, so a stray quote inside a value does not swallow the separators after it. Example:
    // a="x;y";b gives the parts a="x;y" and b.
    bool in_quote = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            const char next = i + 1 < s.size() ? s[i + 1] : '\0';
            if (!in_quote && (is_alnum(next) || next == '/' || next == '.')) in_quote = true;
            else if (in_quote && (next == ',' || next == ';' || next == '\0')) in_quote = false;
        } else if (c == sep && !in_quote) {
            // The first part the callback refuses stops the walk and makes the whole split false.
            if (!each(s.substr(start, i - start))) return false;
            start = i + 1;
        }
    }
    return each(s.substr(start));
}

std::string_view after_equals(std::string_view part) {
    const auto eq = part.find('=');
    // A part with no '=' yields an empty value.
    return eq == std::string_view::npos ? std::string_view{} : trim(part.substr(eq + 1));
}

// The URL a Location value points to, or nullopt when the agent cannot use it.
// A Location without a scheme keeps the current one. An ACS reached over
// https is never left for plain http: whoever answered there would get the
// agent's credentials without a certificate check, for good after a 302.
std::optional<std::string> usable_location(std::string_view loc) {
    loc = trim(loc);
    // conn_mode_flag 1 means the ACS is reached over https; a Location with no scheme inherits it.
    const std::string scheme = conn_mode_flag == 1 ? "https:" : "http:";
    std::string url;
    std::size_t prefix = 0;  // length of "scheme://"
    if (istarts_with(loc, "http://")) {
        if (conn_mode_flag == 1) {
            CPE_LOG(kLog, 1, "Redirect from https to plain http refused: %.*s\n", static_cast<int>(loc.size()),
                    loc.data());
            return std::nullopt;
        }
        url = std::string(loc);
        prefix = 7;
    } else if (istarts_with(loc, "https://")) {
        url = std::string(loc);
        prefix = 8;
    } else if (loc.starts_with("//")) {
        url = scheme + std::string(loc);
        prefix = scheme.size() + 2;
    } else if (loc.starts_with("/")) {
        // A path-only Location reuses the current ACS host and port; with none known the redirect
        // cannot be followed.
        const std::string authority = cwmp::session::acs_authority();
        if (authority.empty()) return std::nullopt;
        url = scheme + "//" + authority + std::string(loc);
        prefix = scheme.size() + 2;
    } else {
        return std::nullopt;
    }
    // Refuses a URL that is only a scheme and "//", or one longer than the configured acs_url can
    // hold (255).
    if (url.size() <= prefix || url.size() > kMaxUrl) return std::nullopt;
    return url;
}

// Returns the new auth_status: 2 for Digest, 1 for Basic, 0 for any other scheme, which leaves
// digest_auth and auth_status as they were.
int parse_challenge(std::string_view value) {
    // value: "Digest realm=..." or "Basic realm=..."
    const auto end = value.find_first_of(" \t");
    const std::string_view scheme = value.substr(0, end);
    const std::string_view params = end == std::string_view::npos ? std::string_view{} : value.substr(end);
    if (iequals(scheme, "Digest")) {
        // The record is rebuilt from scratch, so nothing from an earlier challenge survives; the
        // nonce count starts over at 00000001 with a fresh cnonce.
        digest_auth = digest_auth_record{};
        cwmp::session::parse_digest_challenge(params, digest_auth);
        digest_auth.cnonce = cwmp::session::make_cnonce();
        digest_auth.nc = "00000001";
        digest_auth.method = "POST";
        digest_auth.uri = cwmp::session::acs_request_path();
        cwmp::session::reset_nonce_count();
        auth_status = 2;
        return 2;
    }
    if (iequals(scheme, "Basic")) {
        digest_auth = digest_auth_record{};
        auth_status = 1;
        return 1;
    }
    return 0;
}

// A Set-Cookie header line was seen (with a 401: with_challenge).
void note_set_cookie(bool with_challenge) EXCLUDES(cookie_lock) {
    // Holds the lock only for the flags; the cookie itself is parsed afterwards under its own
    // locking.
    cwmp::MutexLock lk(cookie_lock);
    if (with_challenge) tembrix_setcookie_flag = 1;
    have_cookie_flag = 1;
}

// Headers are taken in order and the first failure returns at once, so a Set-Cookie after a bad
// Content-Type is never stored.
int parse_200(HeaderLines& lines, std::string_view body) {
    while (auto line = lines.next()) {
        const std::string_view l = *line;
        if (istarts_with(l, "Content-Type:")) {
            const auto v = header_value(l, "Content-Type:");
            if (!icontains(v, "text/xml") && !icontains(v, "text/html") && !icontains(v, "text/plain"))
                return to_int(http_result::CONTENT_NOT_SUPPORT);
        } else if (istarts_with(l, "Content-Length:")) {
            const long long len = cwmp::text::leading_int(header_value(l, "Content-Length:"));
            // An announced length of 0 is treated like a 204: the ACS has nothing more to send.
            if (len == 0) return to_int(http_result::STATUS_NO_CONTENT);
            // Compares against the body bytes already received; a shorter body asks the caller to
            // receive more and parse again.
            if (len > 0 && body.size() < static_cast<unsigned long long>(len))
                return to_int(http_result::DATA_NOT_FULL);
        } else if (istarts_with(l, "Set-Cookie2:")) {
            {
                cwmp::MutexLock lk(cookie_lock);
                set_cookie = 0;
                have_cookie_flag = 1;
            }
            // The old cookie form is best effort: a bad one is dropped.
            if (parse_cookie(header_value(l, "Set-Cookie2:"), true) == 0)
                CPE_LOG(kLog, 4, "Set-Cookie2 return!\n");
        } else if (istarts_with(l, "Set-Cookie:")) {
            note_set_cookie(false);
            // A malformed Set-Cookie fails the whole response, unlike Set-Cookie2.
            if (parse_cookie(header_value(l, "Set-Cookie:"), false) != 0) return to_int(http_result::FORMAT_ERROR);
            cwmp::MutexLock lk(cookie_lock);
            set_cookie = 1;
        }
    }
    return to_int(http_result::STATUS_OK);
}

// Only the first Location line counts; a redirect with no Location is a parse error, and temporary
// is then left untouched.
int parse_redirect(HeaderLines& lines, int status, std::string* redirect_url, bool* temporary) {
    while (auto line = lines.next()) {
        if (!istarts_with(*line, "Location:")) continue;
        // 307 is temporary, 302 is not; the caller decides what "temporary" changes.
        if (temporary != nullptr) *temporary = status == 307;
        const auto loc = header_value(*line, "Location:");
        const auto url = usable_location(loc);
        if (!url) {
            CPE_LOG(kLog, 1, "Redirect to an unusable location: %.*s\n", static_cast<int>(loc.size()), loc.data());
            return to_int(http_result::PARSER_ERROR);
        }
        CPE_LOG(kLog, 4, "Redirect to %s\n", url->c_str());
        if (redirect_url != nullptr) *redirect_url = *url;
        return to_int(http_result::STATUS_NEED_REDIRECTD);
    }
    return to_int(http_result::PARSER_ERROR);
}

// Cookies are stored before the challenge is looked at, and a bad cookie fails the 401 before any
// challenge is parsed.
int parse_401(HeaderLines& lines) {
    std::optional<std::string_view> digest, basic;
    while (auto line = lines.next()) {
        const std::string_view l = *line;
        if (istarts_with(l, "Set-Cookie:")) {
            note_set_cookie(true);
            if (parse_cookie(header_value(l, "Set-Cookie:"), false) != 0) return to_int(http_result::FORMAT_ERROR);
            cwmp::MutexLock lk(cookie_lock);
            set_cookie = 1;
        } else if (istarts_with(l, "WWW-Authenticate:")) {
            const auto v = header_value(l, "WWW-Authenticate:");
            const std::string_view scheme = v.substr(0, v.find_first_of(" \t"));
            // Only the first header of each scheme is kept; the views point into the response
            // text, which outlives this call.
            if (!digest && iequals(scheme, "Digest")) digest = v;
            if (!basic && iequals(scheme, "Basic")) basic = v;
        }
    }
    // Digest is preferred when the ACS offers both.
    if (digest && parse_challenge(*digest) != 0) return to_int(http_result::STATUS_NEED_AUTH);
    if (basic && parse_challenge(*basic) != 0) return to_int(http_result::STATUS_NEED_AUTH);
    // A 401 offering neither Basic nor Digest is a parse error.
    return to_int(http_result::PARSER_ERROR);
}

// Both arrays get the same entry at the same index; the caller must hold cookie_lock.
void store_cookie(std::size_t i, cookie_entry entry) REQUIRES(cookie_lock) {
    tembrix_setcookie_array[i] = entry;
    session_cookie_array[i] = std::move(entry);
}

}  // namespace

namespace cwmp::session {

MessageFraming message_framing(std::string_view text) {
    MessageFraming f;
    // Anything after a NUL (unused buffer space) is not part of the message.
    text = text.substr(0, text.find('\0'));
    const auto first_lf = text.find('\n');
    if (first_lf == std::string_view::npos) return f;
    std::string_view status_line = text.substr(0, first_lf);
    status_line = status_line.substr(0, status_line.find('\r'));
    // "HTTP/1.1 200 OK": the second word.
    const auto blank = status_line.find_first_of(" \t");
    if (blank != std::string_view::npos) {
        std::string_view rest = trim(status_line.substr(blank));
        f.status = cwmp::text::to_int(rest.substr(0, rest.find_first_of(" \t")));
    }
    // Statuses that never carry a body, whatever their headers say.
    f.bodiless = (f.status >= 100 && f.status < 200) || f.status == 204 || f.status == 304;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    HeaderLines lines(text, first_lf + 1);
    while (auto line = lines.next()) {
        const std::string_view l = *line;
        if (istarts_with(l, "Transfer-Encoding:")) {
            // The last coding of the last such header decides.
            chunked = cwmp::http::is_chunked_coding(header_value(l, "Transfer-Encoding:"));
        } else if (istarts_with(l, "Content-Length:") && !length) {
            const std::string_view v = header_value(l, "Content-Length:");
            // Only a value of 1 to 18 digits is taken, so it stays below 10^18 and fits a signed
            // 64-bit integer; the first such header wins and a malformed one is skipped.
            if (!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos && v.size() <= 18)
                length = static_cast<std::uint64_t>(cwmp::text::leading_int(v));
        }
    }
    // With the header still incomplete, only status and bodiless are filled in.
    if (!lines.complete()) return f;
    f.head_complete = true;
    // Example: "HTTP/1.1 200 OK\r\n" (17 bytes), "Content-Length: 5\r\n" (19) and "\r\n" (2)
    // before "hello" give body_offset 38.
    f.body_offset = text.size() - lines.body().size();
    if (f.bodiless) return f;
    // A chunked coding makes any Content-Length meaningless.
    f.chunked = chunked;
    if (!chunked) f.content_length = length;
    return f;
}

// Builds the head of the same response framed by length: the status line is kept, every
// Transfer-Encoding and Content-Length line is dropped, and "Content-Length: body_len" is put just
// before the empty line. Example: body_len 120 adds "Content-Length: 120\r\n". A head with no
// empty line gets no length at all.
std::string head_for_decoded_body(std::string_view head, std::size_t body_len) {
    std::string out;
    out.reserve(head.size() + 32);
    std::size_t pos = 0;
    bool status_line = true;
    while (pos < head.size()) {
        auto lf = head.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? head.size() : lf + 1;
        std::string_view line = head.substr(pos, end - pos);
        std::string_view bare = line.substr(0, line.find_first_of("\r\n"));
        pos = end;
        if (status_line) {
            status_line = false;
            out.append(line);
            continue;
        }
        if (bare.empty()) {
            // The empty line that ends the head: the length goes before it.
            out.append("Content-Length: ").append(std::to_string(body_len)).append("\r\n");
            out.append(line);
            break;
        }
        if (istarts_with(bare, "Transfer-Encoding:") || istarts_with(bare, "Content-Length:")) continue;
        out.append(line);
    }
    return out;
}

bool announces_close(std::string_view response) {
    // Only the head up to the first blank line is searched; with none, the whole text is searched.
    const std::string_view head = response.substr(0, response.find("\r\n\r\n"));
    std::size_t pos = 0;
    while ((pos = head.find('\n', pos)) != std::string_view::npos) {
        // Each line checked starts just after a LF, so the status line never matches.
        std::string_view line = head.substr(++pos);
        line = line.substr(0, line.find('\n'));
        // Any "close" in a Connection line counts, e.g. "Connection: keep-alive, close".
        if (istarts_with(line, "connection:") && icontains(line, "close")) return true;
    }
    return false;
}

// Empties only the session array; the 401 copy and the flags stay.
void reset_session_cookies() {
    cwmp::MutexLock lk(cookie_lock);
    session_cookie_array.fill(cookie_entry{});
}

// Called as a session starts: forgets that a cookie header was seen and empties the session array.
void begin_session_cookies() {
    cwmp::MutexLock lk(cookie_lock);
    have_cookie_flag = 0;
    session_cookie_array.fill(cookie_entry{});
}

// The flags are cleared but the stored cookies stay in both arrays.
void end_session_cookies() {
    cwmp::MutexLock lk(cookie_lock);
    have_cookie_flag = 0;
    tembrix_setcookie_flag = 0;
}

int cookie_header_seen() {
    cwmp::MutexLock lk(cookie_lock);
    return have_cookie_flag;
}

bool cookie_line_due() {
    cwmp::MutexLock lk(cookie_lock);
    // A cookie line is due if this session saw a cookie header or one came with a 401 challenge.
    return have_cookie_flag == 1 || tembrix_setcookie_flag == 1;
}

// Clears every piece of cookie and authentication state this file keeps, including the digest
// record and nonce count.
void reset_http_state() {
    {
        cwmp::MutexLock lk(cookie_lock);
        session_cookie_array.fill(cookie_entry{});
        tembrix_setcookie_array.fill(cookie_entry{});
        set_cookie = 0;
        have_cookie_flag = 0;
        tembrix_setcookie_flag = 0;
        cookie_version = 0;
    }
    auth_status = 0;
    digest_auth = digest_auth_record{};
    reset_nonce_count();
}

}  // namespace cwmp::session

// Copies text up to its first CR or LF into line, at most line.size() - 1 characters, always
// NUL-terminated; returns the count. Example: a 4-byte line and "abcdef" give "abc" and 3.
int get_line(std::span<char> line, std::string_view text) {
    if (line.empty()) return 0;
    std::size_t n = 0;
    while (n < text.size() && n + 1 < line.size() && text[n] != '\r' && text[n] != '\n') {
        line[n] = text[n];
        ++n;
    }
    line[n] = '\0';
    return static_cast<int>(n);
}

// Parses one cookie "name=value; attr=..." and stores it; 0 or -1. Despite the name, it serves
// Set-Cookie too.
int get_set_cookie2(std::string_view cookie) {
    const auto eq = cookie.find('=');
    const std::string_view name = trim(cookie.substr(0, eq));
    if (eq == std::string_view::npos || name.empty()) {
        CPE_LOG(kLog, 1, "doesn't have cookie name!\n");
        return -1;
    }
    for (auto reserved : kReservedNames) {
        // The match is a prefix match that ignores case.
        if (istarts_with(name, reserved)) {
            CPE_LOG(kLog, 1, "doesn't have cookie name!\n");
            return -1;
        }
    }
    cookie_entry entry;
    entry.name = std::string(name);
    bool first = true, have_domain = false, have_path = false, have_port = false;
    // The first part after the '=' is the value, which may be empty; the rest are attributes.
    const bool ok = split_outside_quotes(cookie.substr(eq + 1), ';', [&](std::string_view part) {
        part = trim(part);
        if (first) {
            first = false;
            entry.value = std::string(part);
            return true;
        }
        if (istarts_with(part, "Version")) {
            std::string_view v = after_equals(part);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            cwmp::MutexLock lk(cookie_lock);
            // Version is kept in a global shared by all cookies, not in the entry.
            cookie_version = static_cast<unsigned>(cwmp::text::to_int(v));
            return true;
        }
        if (istarts_with(part, "Domain")) {
            // Only the first Domain, Path and Port are kept; repeats are accepted and ignored.
            if (!have_domain) entry.domain = std::string(after_equals(part));
            have_domain = true;
            return true;
        }
        if (istarts_with(part, "Path")) {
            if (!have_path) entry.path = std::string(after_equals(part));
            have_path = true;
            return true;
        }
        if (istarts_with(part, "Port")) {
            if (!have_port) entry.port = std::string(after_equals(part));
            have_port = true;
            return true;
        }
        for (auto attr : kIgnoredAttributes) {
            if (istarts_with(part, attr)) {
                CPE_LOG(kLog, 4, "attribute is \"%.*s\"!\n", static_cast<int>(attr.size()), attr.data());
                return true;
            }
        }
        // An empty part, as from ";;", makes the cookie malformed.
        if (part.empty()) {
            CPE_LOG(kLog, 1, "Set-cookie/Set-cookie2 format error!\n");
            return false;
        }
        // Attributes this agent does not know (Priority, Partitioned, ...)
        // are ignored, as browsers do, rather than failing the session.
        CPE_LOG(kLog, 4, "attribute is \"%.*s\"!\n", static_cast<int>(part.size()), part.data());
        return true;
    });
    if (!ok) return -1;

    cwmp::MutexLock lk(cookie_lock);
    std::size_t slot = kMaxCookies;
    for (std::size_t i = 0; i < kMaxCookies; ++i) {
        const cookie_entry& e = session_cookie_array[i];
        // Takes the first slot that is free or holds a cookie of the same name, domain and path
        // (path compared ignoring case), so a repeated cookie replaces the old one in place.
        if (e.name.empty() || (e.name == entry.name && e.domain == entry.domain && iequals(e.path, entry.path))) {
            slot = i;
            break;
        }
    }
    if (slot == kMaxCookies) {
        CPE_LOG(kLog, 4, "MAX COOKIE NUM is overflow\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "name is :%s\n", entry.name.c_str());
    CPE_LOG(kLog, 4, "value is :%s\n", entry.value.c_str());
    CPE_LOG(kLog, 4, "domain is :%s\n", entry.domain.c_str());
    CPE_LOG(kLog, 4, "Path is :%s\n", entry.path.c_str());
    CPE_LOG(kLog, 4, "Port is :%s\n", entry.port.c_str());
    store_cookie(slot, std::move(entry));
    return 0;
}

// Checks and normalises a Set-Cookie or Set-Cookie2 value, then stores the cookie or cookies in
// it; 0 or -1.
int parse_cookie(std::string_view value, bool set_cookie2) {
    value = trim(value);
    const char last = value.empty() ? '\0' : value.back();
    // Base64 cookie values end in '=' and are common; a header that ends in
    // a separator (";" or ",") or nothing at all is still malformed.
    if (!(is_alnum(last) || last == '"' || last == '/' || last == '=')) {
        CPE_LOG(kLog, 1, "Set-cookie/Set-cookie2 Format error!\n");
        return -1;
    }
    // Blanks at the start of every ";" part are dropped.
    std::string norm;
    norm.reserve(value.size());
    bool part_start = true;
    for (char c : value) {
        if (part_start && is_blank(c)) continue;
        part_start = c == ';';
        norm.push_back(c);
    }
    CPE_LOG(kLog, 4, "Receive cookie data is :\n%s\n", norm.c_str());
    // A Set-Cookie value is one cookie even when it contains commas.
    if (!set_cookie2) return get_set_cookie2(norm);
    // Set-Cookie2 may list several cookies, split at commas outside quotes; the first bad one
    // gives -1, and those before it stay stored.
    const bool ok = split_outside_quotes(norm, ',', [](std::string_view one) {
        return get_set_cookie2(trim(one)) == 0;
    });
    return ok ? 0 : -1;
}

// Classifies a received response as an http_result value; for 302/307 it also fills the redirect
// URL and whether it is temporary, and for 200 and 401 it stores cookies and challenges as side
// effects.
int parse_http_header(std::string_view text, std::string* redirect_url, bool* temporary) {
    text = text.substr(0, text.find('\0'));
    const auto first_lf = text.find('\n');
    // Checked after the NUL cut, so a buffer starting with NUL is an error rather than an
    // incomplete message.
    if (text.empty()) return to_int(http_result::PARSER_ERROR);
    if (first_lf == std::string_view::npos) {
        // A status line that has not all arrived is completed by the next
        // receive, like a header block; one longer than any status line is
        // not one.
        return to_int(text.size() <= kMaxStatusLine ? http_result::DATA_NOT_FULL : http_result::PARSER_ERROR);
    }
    std::string_view status_line = text.substr(0, first_lf);
    status_line = status_line.substr(0, status_line.find('\r'));

    // Three blank-separated words: version, status, reason.
    std::string_view words[3];
    std::size_t nwords = 0, i = 0;
    while (nwords < 3) {
        while (i < status_line.size() && is_blank(status_line[i])) ++i;
        if (i >= status_line.size()) break;
        const std::size_t start = i;
        while (i < status_line.size() && !is_blank(status_line[i])) ++i;
        words[nwords++] = status_line.substr(start, i - start);
    }
    // A status line with no reason phrase, such as "HTTP/1.1 200", is a parse error.
    if (nwords < 3) return to_int(http_result::PARSER_ERROR);
    const int status = cwmp::text::to_int(words[1]);

    // A header block cut by the receive buffer is completed by the next one.
    HeaderLines probe(text, first_lf + 1);
    while (probe.next()) {
    }
    if (!probe.complete()) return to_int(http_result::DATA_NOT_FULL);
    HeaderLines lines(text, first_lf + 1);
    switch (status) {
    case 200: return parse_200(lines, probe.body());
    case 204: return to_int(http_result::STATUS_NO_CONTENT);
    // A permanent redirect is not followed.
    case 301: return to_int(http_result::PARSER_ERROR);
    case 302:
    case 307: return parse_redirect(lines, status, redirect_url, temporary);
    case 400: return to_int(http_result::STATUS_BAD_REQUEST);
    case 401: return parse_401(lines);
    case 404: return to_int(http_result::STATUS_NOT_FOUND);
    default: break;
    }
    // Other client errors the agent knows are reported together; every remaining status is
    // unknown.
    if (status == 402 || status == 403 || (status >= 405 && status <= 417) || (status >= 421 && status <= 426))
        return to_int(http_result::STATUS_OTHER_CODE);
    return to_int(http_result::UNKNOW_STATUS_CODE);
}
