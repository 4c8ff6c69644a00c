// The chunked transfer coding: the whole input decoded in one call and fed in
// pieces must agree; a decoded body coded again decodes to itself; the
// response-head helpers of the session run over the same bytes.
//
// Input: the first byte sets the piece size (1 to 256), the rest is the
// coded body (or a response, for the head helpers).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/chunked.h"
#include "session/httparser.h"

namespace {

using cwmp::http::ChunkedDecoder;
using cwmp::http::ChunkedLimits;
using cwmp::http::ChunkedStatus;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string encode(std::string_view body, std::size_t chunk) {
    std::string out;
    char size[32];
    for (std::size_t i = 0; i < body.size(); i += chunk) {
        const std::size_t n = std::min(chunk, body.size() - i);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out.append(size).append(body.substr(i, n)).append("\r\n");
    }
    return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    const ChunkedLimits limits{1 << 16, 256, 512};

    const auto whole = cwmp::http::decode_chunked(in, limits);
    check(whole.consumed <= in.size());
    check(whole.body.size() <= limits.max_body);
    if (whole.status == ChunkedStatus::NeedMore) check(whole.consumed == in.size());

    ChunkedDecoder d(limits);
    std::string out;
    std::size_t read = 0;
    for (std::size_t i = 0; i < in.size() && d.status() == ChunkedStatus::NeedMore; i += piece) {
        std::size_t n = 0;
        d.feed(in.substr(i, piece), out, &n);
        check(n <= piece);
        read += n;
    }
    check(d.status() == whole.status);
    check(d.body_size() == out.size());
    if (whole.status == ChunkedStatus::Done) {
        check(out == whole.body);
        check(read == whole.consumed);
        const std::string again = encode(whole.body, piece);
        const auto round = cwmp::http::decode_chunked(again, limits);
        check(round.status == ChunkedStatus::Done);
        check(round.body == whole.body);
        check(round.consumed == again.size());
    }

    const auto framing = cwmp::session::message_framing(in);
    if (framing.head_complete) {
        check(framing.body_offset <= in.size());
        const std::string head =
            cwmp::session::head_for_decoded_body(in.substr(0, framing.body_offset), whole.body.size());
        // The rewritten head keeps its end and names the length once.
        const auto again = cwmp::session::message_framing(head + whole.body);
        check(!again.chunked);
        if (!again.bodiless && again.status == framing.status) check(again.head_complete);
    }
    return 0;
}
