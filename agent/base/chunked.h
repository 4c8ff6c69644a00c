// The chunked transfer coding of HTTP/1.1 (RFC 9112, section 7.1): a body
// sent as a run of chunks, each its size in hexadecimal and its bytes,
// ended by a chunk of size 0 and optional trailer lines. Pure code on bytes,
// shared by whoever reads HTTP answers (the session, the file transfers):
// no I/O, no globals, no logging.
//
// The decoder is incremental: feed it the bytes as they arrive, in pieces of
// any size (one byte at a time included), and it appends the body bytes they
// carry. Chunk extensions and trailer fields are read and dropped. Sizes are
// checked against limits before anything is kept, so a peer cannot make it
// hold more than the limits allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cwmp::http {

struct ChunkedLimits {
    // Decoded body bytes at most; a chunk that would go beyond is refused as
    // soon as its size line is read.
    std::size_t max_body = 16 * 1024 * 1024;
    // A chunk-size line (size and extensions) or one trailer line, without
    // its line end.
    std::size_t max_line = 4096;
    // All trailer lines together, line ends included.
    std::size_t max_trailer = 16 * 1024;
};

enum class ChunkedStatus {
    NeedMore,   // the body has not ended yet: feed the next bytes
    Done,       // the last chunk and the trailer have been read
    Malformed,  // not the chunked coding (bad size, missing line end, ...)
    TooLarge,   // beyond one of the limits
};

const char* to_string(ChunkedStatus status);

class ChunkedDecoder {
public:
    explicit ChunkedDecoder(ChunkedLimits limits = {}) : limits_(limits) {}

    // Reads the bytes of `in` and appends the body bytes among them to
    // `out`. Reading stops at the end of the body (Done) or at the first
    // fault (Malformed, TooLarge; the decoder then stays in that state);
    // *consumed, when given, receives the number of bytes of `in` that were
    // read (on Done the bytes after the body are left). Feeding a decoder
    // that is done or failed reads nothing and returns its state again.
    ChunkedStatus feed(std::string_view in, std::string& out, std::size_t* consumed = nullptr);

    ChunkedStatus status() const { return status_; }
    // Body bytes decoded so far.
    std::size_t body_size() const { return body_; }
    // TooLarge came from a chunk beyond max_body (not from a line or the
    // trailer): the body, not its coding, is too big.
    bool body_over_limit() const { return body_over_; }

private:
    enum class State { SizeLine, Data, DataEnd, TrailerLine, End };

    // The size line or trailer line collected in line_ is complete.
    ChunkedStatus size_line_done();
    ChunkedStatus trailer_line_done();
    ChunkedStatus fail(ChunkedStatus why) {
        status_ = why;
        return why;
    }

    ChunkedLimits limits_;
    State state_ = State::SizeLine;
    ChunkedStatus status_ = ChunkedStatus::NeedMore;
    std::string line_;             // the line being read (without CR LF)
    bool line_cr_ = false;         // the line's CR has been seen
    std::uint64_t left_ = 0;       // data bytes left in the current chunk
    std::size_t data_end_ = 0;     // bytes of the CR LF after the data seen
    std::size_t body_ = 0;
    std::size_t trailer_ = 0;
    bool body_over_ = false;
};

// The whole chunked body at the start of `in`, in one call.
struct ChunkedResult {
    ChunkedStatus status = ChunkedStatus::NeedMore;
    std::string body;           // the decoded body (complete only when Done)
    std::size_t consumed = 0;   // bytes of `in` the coded body took
};
ChunkedResult decode_chunked(std::string_view in, ChunkedLimits limits = {});

// Whether a Transfer-Encoding header value ends in the chunked coding (the
// last coding of a list decides: "gzip, chunked" is chunked, "chunked,
// gzip" is not). Names are compared without regard to case.
bool is_chunked_coding(std::string_view transfer_encoding);

}  // namespace cwmp::http
