/*
 * Decodes the HTTP chunked coding with a state machine that feed drives one step at a time.
 * SizeLine collects a line in line_, and size_line_done parses it into left_, moving to Data, or
 * to TrailerLine for the last chunk. Data copies up to left_ bytes into the caller's string,
 * DataEnd takes the line end after them, and TrailerLine drops lines until an empty one ends the
 * body. fail stores a status other than NeedMore, which stops every later feed. decode_chunked
 * runs a fresh decoder over one buffer, and is_chunked_coding inspects a Transfer-Encoding value.
 */
#include "base/chunked.h"

#include <algorithm>

namespace cwmp::http {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that never appear in a size or trailer line: controls but the tab.
bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

const char* to_string(ChunkedStatus status) {
    switch (status) {
    case ChunkedStatus::NeedMore: return "incomplete";
    case ChunkedStatus::Done: return "complete";
    case ChunkedStatus::Malformed: return "malformed";
    case ChunkedStatus::TooLarge: return "too large";
    }
    // Reached only by a value outside the four enumerators.
    return "?";
}

ChunkedStatus ChunkedDecoder::size_line_done() {
    const std::string_view line = line_;
    std::size_t i = 0;
    std::uint64_t size = 0;
    // Hex digits accumulate: the line "1a;name=x" gives 26, and the ';' that follows is accepted.
    while (i < line.size() && hex_value(line[i]) >= 0) {
        size = size * 16 + static_cast<std::uint64_t>(hex_value(line[i]));
        // Checked at every digit, so the value never overflows: the limit
        // is far below 2^60.
        if (size > limits_.max_body) {
            body_over_ = true;
            return fail(ChunkedStatus::TooLarge);
        }
        ++i;
    }
    // The line must start with a digit: an empty line or one with leading blanks is Malformed.
    if (i == 0) return fail(ChunkedStatus::Malformed);
    while (i < line.size() && is_blank(line[i])) ++i;
    // Whatever follows a ";" is an extension: read and dropped.
    if (i < line.size() && line[i] != ';') return fail(ChunkedStatus::Malformed);
    line_.clear();
    // A size of 0 is the last chunk: the trailer follows, and no data or line end comes before it.
    if (size == 0) {
        state_ = State::TrailerLine;
        return status_;
    }
    // Written as a subtraction so the sum cannot wrap. With body_ at max_body - 10, a chunk of
    // 0x10 (16) bytes is refused before any of its bytes are kept.
    if (size > limits_.max_body - body_) {
        body_over_ = true;
        return fail(ChunkedStatus::TooLarge);
    }
    left_ = size;
    state_ = State::Data;
    return status_;
}

ChunkedStatus ChunkedDecoder::trailer_line_done() {
    const bool empty = line_.empty();
    line_.clear();
    // Only an empty line ends the trailer. A non-empty one is cleared and the decoder stays in
    // TrailerLine.
    if (empty) {
        state_ = State::End;
        status_ = ChunkedStatus::Done;
    }
    // A trailer field is read and dropped.
    return status_;
}

ChunkedStatus ChunkedDecoder::feed(std::string_view in, std::string& out, std::size_t* consumed) {
    std::size_t i = 0;
    while (i < in.size() && status_ == ChunkedStatus::NeedMore) {
        switch (state_) {
        case State::Data: {
            // Copies as much of the chunk as this piece holds; the rest comes with the next feed.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - i));
            out.append(in.data() + i, n);
            i += n;
            body_ += n;
            left_ -= n;
            if (left_ == 0) {
                state_ = State::DataEnd;
                data_end_ = 0;
            }
            break;
        }
        case State::DataEnd: {
            const char c = in[i++];
            // A bare LF after the data is also taken as the line end. A second CR, or any other
            // byte, is Malformed.
            if (data_end_ == 0 && c == '\r') {
                data_end_ = 1;
            } else if (c == '\n') {
                state_ = State::SizeLine;
            } else {
                fail(ChunkedStatus::Malformed);
            }
            break;
        }
        case State::SizeLine:
        case State::TrailerLine: {
            const char c = in[i++];
            const bool trailer = state_ == State::TrailerLine;
            // Every byte read in the trailer counts, its CR and LF and those of the final empty
            // line included, and the count is checked before the byte is used.
            if (trailer && ++trailer_ > limits_.max_trailer) {
                fail(ChunkedStatus::TooLarge);
                break;
            }
            // The LF ends the line whether or not a CR came before it. size_line_done and
            // trailer_line_done set status_ themselves, which ends the loop on a fault or on Done.
            if (c == '\n') {
                line_cr_ = false;
                if (trailer)
                    trailer_line_done();
                else
                    size_line_done();
            } else if (line_cr_ || is_control(c)) {
                // A CR must end the line; other controls never belong in it.
                if (c == '\r' && !line_cr_) {
                    line_cr_ = true;
                } else {
                    fail(ChunkedStatus::Malformed);
                }
            } else if (line_.size() >= limits_.max_line) {
                fail(ChunkedStatus::TooLarge);
            } else {
                line_.push_back(c);
            }
            break;
        }
        case State::End:
            break;
        }
    }
    // On Done the loop stops at the body's end, so consumed excludes any bytes that follow it.
    if (consumed != nullptr) *consumed = i;
    return status_;
}

ChunkedResult decode_chunked(std::string_view in, ChunkedLimits limits) {
    ChunkedDecoder decoder(limits);
    ChunkedResult r;
    r.status = decoder.feed(in, r.body, &r.consumed);
    return r;
}

bool is_chunked_coding(std::string_view value) {
    // The last coding of the list, without its parameters.
    const auto comma = value.rfind(',');
    // "gzip, Chunked ; x" leaves " Chunked ; x", which is cut at ';' to " Chunked " and trimmed to
    // "Chunked", and it matches once lowered. An empty value leaves an empty name and gives false.
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    last = trim(last.substr(0, last.find(';')));
    constexpr std::string_view kChunked = "chunked";
    if (last.size() != kChunked.size()) return false;
    for (std::size_t i = 0; i < last.size(); ++i)
        if (lower(last[i]) != kChunked[i]) return false;
    return true;
}

}  // namespace cwmp::http
