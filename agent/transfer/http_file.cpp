/*
 * Reads a file server's answer straight from the received bytes and builds the GET and POST
 * requests sent to it. Results are string_views into the caller's buffer, so header values and
 * challenges stay valid only while those bytes do. parse_head combines status_of, body_start and
 * header_values into one ResponseHead. pick_challenge walks the WWW-Authenticate values and uses
 * md5_digest to prefer a Digest challenge the agent can answer.
 */
#include "transfer/http_file.h"

#include "base/chunked.h"
#include "base/text.h"

namespace cwmp::transfer::http {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The trailing '\r' is also stripped, so the value of a CRLF-ended line loses it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

int status_of(std::string_view b) {
    // "HTTP/d.d SP ddd" (100 to 999) followed by SP, CR or LF, and the line must end
    // within the bytes (a line cut by the receive is not read).
    constexpr std::string_view kProto = "HTTP/";
    // Thirteen bytes is the shortest prefix holding all the checked positions: "HTTP/1.1 404\r\n"
    // gives 404.
    if (b.size() < 13 || b.substr(0, kProto.size()) != kProto) return 0;
    if (!is_digit(b[5]) || b[6] != '.' || !is_digit(b[7]) || b[8] != ' ') return 0;
    if (b[9] < '1' || b[9] > '9' || !is_digit(b[10]) || !is_digit(b[11])) return 0;
    if (b[12] != ' ' && b[12] != '\r' && b[12] != '\n') return 0;
    // Without a newline the line may have been cut by the receive, so no status is given.
    if (b.find('\n') == std::string_view::npos) return 0;
    return (b[9] - '0') * 100 + (b[10] - '0') * 10 + (b[11] - '0');
}

std::optional<std::size_t> body_start(std::string_view b) {
    // "HTTP/1.1 200 OK\r\n\r\nabc" finds the blank line at 15 and gives 19, where 'a' sits.
    if (const auto p = b.find("\r\n\r\n"); p != std::string_view::npos) return p + 4;
    if (const auto p = b.find("\n\r\n\r"); p != std::string_view::npos) return p + 4;
    return std::nullopt;
}

std::string_view head_part(std::string_view b) {
    // The head kept here includes its closing blank line.
    const auto end = body_start(b);
    return end ? b.substr(0, *end) : b;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
    // Eighteen digits stay below 10^18, so v * 10 + digit never overflows 64 bits.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// "MD5" or "MD5-sess" (any case), or no algorithm named.
bool md5_digest(std::string_view params) {
    const auto pos = [&]() -> std::size_t {
        // "algorithm" counts only at the start or after a blank or a comma, so a longer word
        // ending in it is not taken.
        for (std::size_t i = 0; i + 9 <= params.size(); ++i)
            if (cwmp::text::iequals(params.substr(i, 9), "algorithm") &&
                (i == 0 || params[i - 1] == ' ' || params[i - 1] == ','))
                return i + 9;
        return std::string_view::npos;
    }();
    // With no algorithm named, or no '=' after it, MD5 is assumed.
    if (pos == std::string_view::npos) return true;
    std::string_view v = trim(params.substr(pos));
    if (v.empty() || v.front() != '=') return true;
    v = trim(v.substr(1));
    if (!v.empty() && v.front() == '"') v.remove_prefix(1);
    // "MD5", "md5-sess" or a quoted "MD5" pass; algorithm="SHA-256" or "md5x" do not.
    return cwmp::text::istarts_with(v, "md5") &&
           (v.size() == 3 || v[3] == '"' || v[3] == ',' || v[3] == ' ' || cwmp::text::istarts_with(v, "md5-sess"));
}

}  // namespace

ResponseHead parse_head(std::string_view bytes) {
    ResponseHead h;
    h.status = status_of(bytes);
    h.body_offset = body_start(bytes);
    const auto codings = header_values(bytes, "Transfer-Encoding");
    if (!codings.empty()) {
        // One header naming one coding, and that coding is chunked.
        h.chunked = codings.size() == 1 && codings[0].find(',') == std::string_view::npos &&
                    cwmp::http::is_chunked_coding(codings[0]);
        h.coded = !h.chunked;
        // Returning here leaves every Content-Length unread.
        if (h.chunked) return h;  // the length is the coding's, not Content-Length's
    }
    for (const std::string_view v : header_values(bytes, "Content-Length")) {
        const auto n = decimal(v);
        // Two "Content-Length: 10" headers give 10; 10 and 12, or "1e3", set bad_length and clear
        // the length.
        if (!n || (h.content_length && *h.content_length != *n)) {
            h.bad_length = true;
            h.content_length.reset();
            break;
        }
        h.content_length = n;
    }
    return h;
}

std::vector<std::string_view> header_values(std::string_view bytes, std::string_view name) {
    std::vector<std::string_view> out;
    std::string_view head = head_part(bytes);
    // The status line is no header.
    const auto first = head.find('\n');
    if (first == std::string_view::npos) return out;
    head.remove_prefix(first + 1);
    while (!head.empty()) {
        const auto nl = head.find('\n');
        const std::string_view line = head.substr(0, nl);
        // A last line without a newline is still examined.
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // A name with blanks before the colon, such as "Content-Length :", does not match.
        if (cwmp::text::iequals(trim(line.substr(0, colon)), name) && line.substr(0, colon) == trim(line.substr(0, colon)))
            out.push_back(trim(line.substr(colon + 1)));
    }
    return out;
}

std::optional<Challenge> pick_challenge(std::string_view bytes) {
    std::optional<Challenge> first;
    for (const std::string_view v : header_values(bytes, "WWW-Authenticate")) {
        const auto sp = v.find_first_of(" \t");
        // A value with no blank yields an empty params view at its end.
        Challenge c{v.substr(0, sp), sp == std::string_view::npos ? v.substr(v.size()) : trim(v.substr(sp + 1))};
        // The first MD5 Digest wins at once; otherwise the first header of any scheme is kept.
        if (cwmp::text::iequals(c.scheme, "Digest") && md5_digest(c.params)) return c;
        if (!first) first = c;
    }
    return first;
}

std::string get_request(std::string_view path, std::string_view host, std::string_view auth) {
    std::string r;
    r.reserve(200 + path.size() + host.size() + auth.size());
    r.append("GET ").append(path).append(" HTTP/1.1\r\n");
    r.append("Host: ").append(host).append("\r\n");
    r.append("Accept: */*\r\n");
    r.append("User-Agent: Mozilla/4.0\r\n");
    r.append("Pragma: no-cache\r\n");
    r.append("Cache-Control: no-cache\r\n");
    r.append("Connection: close\r\n");
    // With no auth, one more CRLF closes the head; otherwise the line gets its own CRLF plus the
    // blank line.
    if (auth.empty()) return r.append("\r\n");
    return r.append(auth).append("\r\n\r\n");
}

std::string post_request(std::string_view path, std::string_view host, std::string_view basic_b64,
                         std::string_view content) {
    std::string r;
    r.reserve(220 + path.size() + host.size() + basic_b64.size() + content.size());
    r.append("POST ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
    r.append("\r\nUser-Agent: Mozilla/5.0\r\n");
    r.append("Connection:keep-alive\r\n");
    r.append("Content-Type: text/plain\r\n");
    // The length counts the content's bytes.
    r.append("Content-Length:").append(std::to_string(content.size()));
    if (!basic_b64.empty()) r.append("\r\nAuthorization: Basic ").append(basic_b64);
    return r.append("\r\n\r\n").append(content).append("\r\n");
}

std::string post_retry(std::string_view path, std::string_view host, std::string_view auth_line,
                       std::string_view content) {
    std::string r;
    r.reserve(240 + path.size() + host.size() + auth_line.size() + content.size());
    r.append("POST ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
    r.append("\r\nUser-Agent: gSOAP/2.7\r\n");
    r.append("Connection:keep-alive\r\n");
    r.append("Content-Type: text/plain; charset=utf-8\r\n");
    r.append("Content-Length: ").append(std::to_string(content.size())).append("\r\n");
    // auth_line becomes the last header, and the blank line follows it.
    return r.append(auth_line).append("\r\n\r\n").append(content);
}

}  // namespace cwmp::transfer::http
