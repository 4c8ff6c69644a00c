// The HTTP of the file transfers: the requests sent to a file server and the
// reading of its answers (status line, end of the head, the headers the
// transfers look at). Pure functions on bytes; the exchanges themselves are
// in download.cpp and upload.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cwmp::transfer::http {

// What the first received bytes of an answer say.
struct ResponseHead {
    // Status code of a complete status line "HTTP/<d>.<d> <3 digits>..."
    // at the very start; 0 when the line is incomplete or malformed.
    int status = 0;
    // Offset of the first body byte: after the first "\r\n\r\n", or failing
    // that the first "\n\r\n\r"; none when the head does not end here.
    std::optional<std::size_t> body_offset;
    // Content-Length when the head gives one (digits only, every copy equal).
    std::optional<std::uint64_t> content_length;
    // A Content-Length that is not a number, or copies that differ.
    bool bad_length = false;
    // The body comes in the chunked coding alone ("Transfer-Encoding:
    // chunked"): its end is the last chunk, and a Content-Length beside it
    // is not read.
    bool chunked = false;
    // The body comes with any other transfer coding, or a list of them (not
    // read by the transfers: the bytes would not be the file's).
    bool coded = false;
};

ResponseHead parse_head(std::string_view bytes);

// The values of every header called `name` (any case) in the head part of
// bytes (up to its end, or all of bytes when it does not end), blanks
// around the value removed, in order.
std::vector<std::string_view> header_values(std::string_view bytes, std::string_view name);

// One WWW-Authenticate challenge: its scheme word and the parameter text
// after it.
struct Challenge {
    std::string_view scheme;
    std::string_view params;
};
// The challenge the agent answers among the WWW-Authenticate headers: the
// first Digest one with an MD5 algorithm (or none named), else the first
// header; none when the answer has no WWW-Authenticate.
std::optional<Challenge> pick_challenge(std::string_view bytes);

// The GET of a download. auth is empty for the plain request, else the
// whole Authorization line (without its line end).
std::string get_request(std::string_view path, std::string_view host, std::string_view auth);

// The first POST of an upload (Basic credentials when basic_b64 is not
// empty) and its retry with the Digest line.
std::string post_request(std::string_view path, std::string_view host, std::string_view basic_b64,
                         std::string_view content);
std::string post_retry(std::string_view path, std::string_view host, std::string_view auth_line,
                       std::string_view content);

}  // namespace cwmp::transfer::http
