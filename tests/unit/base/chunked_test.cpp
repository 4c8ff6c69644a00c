// The chunked transfer coding: a table of coded bodies and what they decode
// to, each fed whole, byte by byte and cut at every place in two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/chunked.h"

namespace {

using cwmp::http::ChunkedDecoder;
using cwmp::http::ChunkedLimits;
using cwmp::http::ChunkedStatus;
using cwmp::http::decode_chunked;

// One row of the table, shared by the whole-input and the piecewise tests; status is the outcome
// expected however the input is split.
struct Case {
    const char* what;
    std::string in;
    ChunkedStatus status;
    std::string body;          // when Done
    // In "bytes after the body are left" the coding is 1 CR LF, x CR LF, 0 CR LF and CR LF, 3 + 3
    // + 3 + 2 = 11 bytes, so consumed is 11 and the 12 bytes of "HTTP/1.1 200" stay unread.
    std::size_t consumed = 0;  // when Done (0: all of in)
};

// The table's sizes are measured against these limits: a chunk of 0x40 (64) is still Done while
// 0x41 (65) is refused, chunks of 0x20 and 0x21 add up to 65, and a 42-byte size line and two
// trailer lines of 25 bytes each are refused.
const ChunkedLimits kSmall{64, 32, 48};

// Built afresh on each call, so each test gets its own copy. In the row whose data looks like a
// chunk, the size 7 covers exactly CR LF, 0, CR LF, CR LF, so those bytes are body, not the end of
// the coding.
std::vector<Case> cases() {
    return {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", ChunkedStatus::Done, "hello"},
        {"several chunks, hex sizes in both cases", "3\r\nabc\r\nA\r\n0123456789\r\nb\r\nhello world\r\n0\r\n\r\n",
         ChunkedStatus::Done, "abc0123456789hello world"},
        {"bare line feeds", "3\nabc\n0\n\n", ChunkedStatus::Done, "abc"},
        {"no body at all", "0\r\n\r\n", ChunkedStatus::Done, ""},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", ChunkedStatus::Done, "abc"},
        {"extensions are dropped", "3;name=value;x=\"q;uo\\\"te\"\r\nabc\r\n0;last\r\n\r\n", ChunkedStatus::Done,
         "abc"},
        {"blanks before an extension", "3 \t;ext\r\nabc\r\n0 \r\n\r\n", ChunkedStatus::Done, "abc"},
        {"trailer fields are dropped", "3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", ChunkedStatus::Done,
         "abc"},
        {"data holding CR LF and the look of a chunk", "7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n", ChunkedStatus::Done,
         "\r\n0\r\n\r\n"},
        {"bytes after the body are left", "1\r\nx\r\n0\r\n\r\nHTTP/1.1 200", ChunkedStatus::Done, "x", 11},
        {"a chunk of exactly the limit", "40\r\n" + std::string(64, 'z') + "\r\n0\r\n\r\n", ChunkedStatus::Done,
         std::string(64, 'z')},

        {"cut in a size line", "3\r\nabc\r\n1", ChunkedStatus::NeedMore, ""},
        {"cut in the data", "5\r\nhel", ChunkedStatus::NeedMore, ""},
        {"cut before the trailer ends", "0\r\nX: 1\r\n", ChunkedStatus::NeedMore, ""},
        {"nothing yet", "", ChunkedStatus::NeedMore, ""},

        {"no size", "\r\nabc\r\n0\r\n\r\n", ChunkedStatus::Malformed, ""},
        {"size not hex", "g\r\n", ChunkedStatus::Malformed, ""},
        {"sign before the size", "+3\r\nabc\r\n0\r\n\r\n", ChunkedStatus::Malformed, ""},
        {"blank before the size", " 3\r\nabc\r\n0\r\n\r\n", ChunkedStatus::Malformed, ""},
        {"text after the size", "3 x\r\nabc\r\n0\r\n\r\n", ChunkedStatus::Malformed, ""},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", ChunkedStatus::Malformed, ""},
        {"data shorter than its size", "5\r\nabc\r\n0\r\n\r\n", ChunkedStatus::Malformed, ""},
        {"CR without LF after the size", "3\rabc\r\n", ChunkedStatus::Malformed, ""},
        {"CR without LF after the data", "3\r\nabc\rx", ChunkedStatus::Malformed, ""},
        {"a control byte in the size line", std::string("3\0\r\nabc", 7), ChunkedStatus::Malformed, ""},
        {"a control byte in a trailer", "0\r\nX:\x01\r\n\r\n", ChunkedStatus::Malformed, ""},

        {"a chunk beyond the body limit", "41\r\n", ChunkedStatus::TooLarge, ""},
        {"chunks adding up beyond the limit", "20\r\n" + std::string(32, 'a') + "\r\n21\r\n", ChunkedStatus::TooLarge,
         ""},
        {"a size that would overflow", "ffffffffffffffffffff\r\n", ChunkedStatus::TooLarge, ""},
        {"a size line beyond the line limit", "1;" + std::string(40, 'e') + "\r\n", ChunkedStatus::TooLarge, ""},
        {"trailers beyond their limit", "0\r\nA: " + std::string(20, 'a') + "\r\nB: " + std::string(20, 'b') +
                                            "\r\n\r\n",
         ChunkedStatus::TooLarge, ""},
    };
}

TEST(ChunkedDecoder, WholeInOneCall) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // Malformed and TooLarge rows check only the status; their body and consumed are not
        // looked at.
        const auto r = decode_chunked(c.in, kSmall);
        EXPECT_EQ(r.status, c.status) << to_string(r.status);
        if (c.status == ChunkedStatus::Done) {
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.consumed, c.consumed ? c.consumed : c.in.size());
        }
        // An input that stops early is still taken in full, so a caller never feeds those bytes
        // again; the piecewise test below relies on this when its second feed gets only the rest.
        if (c.status == ChunkedStatus::NeedMore) {
            EXPECT_EQ(r.consumed, c.in.size());
        }
    }
}

// Fed in pieces, the outcome is the one of the whole: a byte at a time, and
// cut once at every place.
TEST(ChunkedDecoder, PiecesOfAnySize) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        {
            ChunkedDecoder d(kSmall);
            std::string out;
            std::size_t read = 0;
            for (char ch : c.in) {
                // Feeding stops once the decoder leaves NeedMore, so in the row with bytes after
                // the body, read ends at 11 and the trailing bytes are never offered.
                if (d.status() != ChunkedStatus::NeedMore) break;
                std::size_t n = 0;
                d.feed(std::string_view(&ch, 1), out, &n);
                read += n;
            }
            EXPECT_EQ(d.status(), c.status) << "byte by byte";
            if (c.status == ChunkedStatus::Done) {
                EXPECT_EQ(out, c.body);
                EXPECT_EQ(read, c.consumed ? c.consumed : c.in.size());
                // body_size counts decoded data bytes, 3 for "abc" whatever the chunking, not
                // coded input bytes.
                EXPECT_EQ(d.body_size(), c.body.size());
            }
        }
        // cut runs to in.size() inclusive, so either piece may be empty; the second feed is made
        // even when the first already ended the decoding, which needs the end state to hold as
        // StaysInItsEndState checks.
        for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
            ChunkedDecoder d(kSmall);
            std::string out;
            std::size_t first = 0, second = 0;
            d.feed(std::string_view(c.in).substr(0, cut), out, &first);
            d.feed(std::string_view(c.in).substr(cut), out, &second);
            // ASSERT rather than EXPECT: the first wrong cut ends the test, so one broken row does
            // not report a failure for every cut.
            ASSERT_EQ(d.status(), c.status) << "cut at " << cut;
            if (c.status == ChunkedStatus::Done) {
                EXPECT_EQ(out, c.body) << "cut at " << cut;
                EXPECT_EQ(first + second, c.consumed ? c.consumed : c.in.size()) << "cut at " << cut;
            }
        }
    }
}

TEST(ChunkedDecoder, StaysInItsEndState) {
    ChunkedDecoder d(kSmall);
    std::string out;
    EXPECT_EQ(d.feed("z\r\n", out), ChunkedStatus::Malformed);
    // n starts at 7 so the check below shows feed writes 0 rather than leaving the count alone.
    std::size_t n = 7;
    EXPECT_EQ(d.feed("1\r\nx\r\n0\r\n\r\n", out, &n), ChunkedStatus::Malformed);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out, "");

    ChunkedDecoder done(kSmall);
    EXPECT_EQ(done.feed("1\r\nx\r\n0\r\n\r\n", out), ChunkedStatus::Done);
    EXPECT_EQ(done.feed("1\r\ny\r\n", out, &n), ChunkedStatus::Done);
    EXPECT_EQ(n, 0u);
    // out holds only the x of the first body: the y chunk fed after Done is not decoded.
    EXPECT_EQ(out, "x");
}

// By this table, chunked matches without regard to case or surrounding blanks, may carry
// parameters after a semicolon, must be the whole word, and counts only as the last coding, so
// "chunked, gzip" is false.
TEST(ChunkedDecoder, TransferEncodingValues) {
    struct {
        const char* value;
        bool chunked;
    } const cases[] = {
        {"chunked", true},    {"Chunked", true},          {" chunked ", true},   {"gzip, chunked", true},
        {"gzip,chunked", true}, {"chunked;x=1", true},   {"chunked, gzip", false}, {"gzip", false},
        {"", false},          {"chunkedx", false},        {"identity", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cwmp::http::is_chunked_coding(c.value), c.chunked) << c.value;
}

}  // namespace

// A reader with a size limit of its own tells a body beyond it from a coding
// beyond the decoder's line limits.
TEST(ChunkedDecoder, TooLargeSaysWhetherTheBodyWas) {
    // The TooLarge rows of the table, except the trailer row lacks its final empty line, since the
    // limit is reached before it. An overflowing size counts as a body over the limit; the line
    // and trailer limits do not.
    const struct {
        const char* what;
        std::string in;
        bool body;
    } cases[] = {
        {"a chunk beyond the body limit", "41\r\n", true},
        {"chunks adding up beyond the limit", "20\r\n" + std::string(32, 'a') + "\r\n21\r\n", true},
        {"a size that would overflow", "ffffffffffffffffffff\r\n", true},
        {"a size line beyond the line limit", "1;" + std::string(40, 'e') + "\r\n", false},
        {"trailers beyond their limit", "0\r\nA: " + std::string(20, 'a') + "\r\nB: " + std::string(20, 'b') + "\r\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChunkedDecoder d(kSmall);
        std::string out;
        ASSERT_EQ(d.feed(c.in, out), ChunkedStatus::TooLarge);
        EXPECT_EQ(d.body_over_limit(), c.body);
    }
}
