// The file server's answers as the transfers read them, and the requests
// they send, on byte buffers.
#include "transfer/http_file.h"

#include <gtest/gtest.h>

#include "transfer/download.h"
#include "transfer/file_stream.h"

#include <optional>
#include <string>

namespace {

namespace http = cwmp::transfer::http;

// body_offset is where the body starts, past the head's end, and is absent while the head has not
// ended; length is absent when there is no usable Content-Length.
struct HeadCase {
    const char* name;
    std::string bytes;
    int status;
    std::optional<std::size_t> body_offset;
    std::optional<std::uint64_t> length;
    bool bad_length;
    bool coded;
};

TEST(FileServerAnswer, HeadIsReadFromTheFirstBytes) {
    // Offsets count the whole head: "complete" is 17 bytes of status line, 19 of Content-Length
    // and 2 of blank line, so 38. The status is 0 unless the line starts with HTTP and carries
    // exactly three digits from 100 up, yet the head's end is still found for "not HTTP". "odd end
    // of head" ends after the four bytes \n\r\n\r at 19, leaving xy. Headers are read even before
    // the head ends ("head not ended" gives length 9), but never after it.
    const HeadCase cases[] = {
        {"complete", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, 38, 5, false, false},
        {"reason phrase absent", "HTTP/1.0 200\r\n\r\n", 200, 16, std::nullopt, false, false},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, 45, 0, false, false},
        {"'200 OK' only in the body", "HTTP/1.1 500 Oops\r\n\r\n200 OK", 500, 21, std::nullopt, false, false},
        {"status line cut by the receive", "HTTP/1.1 2", 0, std::nullopt, std::nullopt, false, false},
        {"status line without its end", "HTTP/1.1 200 OK", 0, std::nullopt, std::nullopt, false, false},
        {"head not ended", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n", 200, std::nullopt, 9, false, false},
        {"odd end of head", "HTTP/1.1 200 OK\n\r\n\rxy", 200, 19, std::nullopt, false, false},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, 19, std::nullopt, false, false},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", 0, 20, std::nullopt, false, false},
        {"status below 100", "HTTP/1.1 001 X\r\n\r\n", 0, 18, std::nullopt, false, false},
        {"letters in the status", "HTTP/1.1 2x0 OK\r\n\r\n", 0, 19, std::nullopt, false, false},
        {"header name in any case", "HTTP/1.1 200 OK\r\ncontent-length:  12 \r\n\r\n", 200, 41, 12, false, false},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", 200, 40, std::nullopt, true, false},
        {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 200, 57,
         std::nullopt, true, false},
        {"equal lengths twice", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", 200, 57, 3,
         false, false},
        {"chunked (read, not refused)", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, 47,
         std::nullopt, false, false},
        {"header in the body is no header", "HTTP/1.1 200 OK\r\n\r\nContent-Length: 3\r\n", 200, 19,
         std::nullopt, false, false},
        {"empty", "", 0, std::nullopt, std::nullopt, false, false},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const http::ResponseHead h = http::parse_head(c.bytes);
        EXPECT_EQ(h.status, c.status);
        EXPECT_EQ(h.body_offset, c.body_offset);
        // Differing lengths set bad_length and leave no length; equal repeated ones are accepted.
        EXPECT_EQ(h.content_length, c.length);
        EXPECT_EQ(h.bad_length, c.bad_length);
        EXPECT_EQ(h.coded, c.coded);
    }
}

// Only the chunked coding alone is decoded: any other coding (or one on top
// of chunked) would hand the flash writer bytes that are not the file.
TEST(FileServerAnswer, TransferCodings) {
    // chunked is set only when the Transfer-Encoding values, across all such headers, are exactly
    // one chunked, ignoring case and blanks; any other value, including identity or an empty one,
    // sets coded instead.
    struct Case {
        const char* name;
        std::string headers;
        bool chunked;
        bool coded;
        std::optional<std::uint64_t> length;
        bool bad_length;
    } cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", true, false, std::nullopt, false},
        {"any case and blanks", "transfer-encoding:   CHUNKED \r\n", true, false, std::nullopt, false},
        {"chunked beside a length: the length is not read", "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n",
         true, false, std::nullopt, false},
        {"chunked beside lengths that differ", "Content-Length: 7\r\nContent-Length: 8\r\n"
         "Transfer-Encoding: chunked\r\n", true, false, std::nullopt, false},
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", false, true, std::nullopt, false},
        {"gzip and chunked in two headers", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false,
         true, std::nullopt, false},
        {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", false, true, std::nullopt, false},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", false, true, std::nullopt, false},
        {"identity", "Transfer-Encoding: identity\r\nContent-Length: 3\r\n", false, true, 3, false},
        {"empty value", "Transfer-Encoding:\r\n", false, true, std::nullopt, false},
        {"none", "Content-Length: 3\r\n", false, false, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case puts its headers between a fixed 200 status line and the blank line that ends
        // the head.
        const http::ResponseHead h = http::parse_head("HTTP/1.1 200 OK\r\n" + c.headers + "\r\n");
        EXPECT_EQ(h.chunked, c.chunked);
        EXPECT_EQ(h.coded, c.coded);
        EXPECT_EQ(h.content_length, c.length);
        EXPECT_EQ(h.bad_length, c.bad_length);
    }
}

// Among WWW-Authenticate headers, matched in any case, a Digest challenge with MD5 or MD5-sess,
// quoted or not, is preferred over an earlier SHA-256 one; when no algorithm is known the first
// header is taken. params is the text after the scheme, unchanged, and empty when the scheme
// stands alone.
TEST(FileServerAnswer, ChallengeChosenAmongTheHeaders) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"digest", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n",
         std::pair{std::string("Digest"), std::string("realm=\"r\", nonce=\"n\"")}},
        {"basic", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n",
         std::pair{std::string("Basic"), std::string("realm=\"r\"")}},
        {"SHA-256 first, MD5 second",
         "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", algorithm=SHA-256, nonce=\"a\"\r\n"
         "WWW-Authenticate: Digest realm=\"r\", algorithm=MD5, nonce=\"b\"\r\n\r\n",
         std::pair{std::string("Digest"), std::string("realm=\"r\", algorithm=MD5, nonce=\"b\"")}},
        {"quoted MD5-sess", "HTTP/1.1 401 X\r\nwww-authenticate: Digest algorithm=\"MD5-sess\", nonce=\"c\"\r\n\r\n",
         std::pair{std::string("Digest"), std::string("algorithm=\"MD5-sess\", nonce=\"c\"")}},
        {"only an unknown algorithm: the first header",
         "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest algorithm=SHA-512-256, nonce=\"d\"\r\n\r\n",
         std::pair{std::string("Digest"), std::string("algorithm=SHA-512-256, nonce=\"d\"")}},
        {"no challenge", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", std::nullopt},
        {"challenge after the head", "HTTP/1.1 401 X\r\n\r\nWWW-Authenticate: Basic\r\n", std::nullopt},
        {"scheme alone", "HTTP/1.1 401 X\r\nWWW-Authenticate: Negotiate\r\n\r\n",
         std::pair{std::string("Negotiate"), std::string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = http::pick_challenge(c.bytes);
        // ASSERT stops the case on a mismatch, so c.want is never dereferenced when it is empty.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->scheme, c.want->first);
            EXPECT_EQ(got->params, c.want->second);
        }
    }
}

TEST(FileServerRequests, BytesOfTheGetAndThePosts) {
    // The fixed GET head, each line ending in CRLF; an Authorization line is added only when one
    // is given, then the blank line.
    const std::string common =
        "GET /fw/a.img?v=2 HTTP/1.1\r\nHost: files.example\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0\r\n"
        "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n";
    EXPECT_EQ(http::get_request("/fw/a.img?v=2", "files.example", ""), common + "\r\n");
    EXPECT_EQ(http::get_request("/fw/a.img?v=2", "files.example", "Authorization: Basic dTpw"),
              common + "Authorization: Basic dTpw\r\n\r\n");

    // The third argument is the encoded credential, written after "Authorization: Basic";
    // Content-Length has no space after its colon, and the body is followed by a CRLF that the
    // length does not count.
    EXPECT_EQ(http::post_request("/up", "h", "dTpw", "abc"),
              "POST /up HTTP/1.1\r\nHost: h\r\nUser-Agent: Mozilla/5.0\r\nConnection:keep-alive\r\n"
              "Content-Type: text/plain\r\nContent-Length:3\r\nAuthorization: Basic dTpw\r\n\r\nabc\r\n");
    // An empty credential drops the Authorization line; the empty body still gets its trailing
    // CRLF, so the bytes end in three CRLFs.
    EXPECT_EQ(http::post_request("/up", "h", "", ""),
              "POST /up HTTP/1.1\r\nHost: h\r\nUser-Agent: Mozilla/5.0\r\nConnection:keep-alive\r\n"
              "Content-Type: text/plain\r\nContent-Length:0\r\n\r\n\r\n");
    // The third argument is copied as a whole header line; this form puts a space after
    // Content-Length's colon, adds a charset, and sends nothing after the body.
    EXPECT_EQ(http::post_retry("/up", "h", "Authorization: Digest x", "abc"),
              "POST /up HTTP/1.1\r\nHost: h\r\nUser-Agent: gSOAP/2.7\r\nConnection:keep-alive\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nAuthorization: Digest x\r\n\r\nabc");
}

}  // namespace

// The request line and the digest uri come from one reading of the URL: a
// URL that carries another URL in its query asks for, and signs, its own path.
TEST(FileServerUrl, RequestPathAndDigestUriAgree) {
    const struct {
        const char* url;
        const char* path;
    } cases[] = {
        {"https://127.0.0.1/a?next=http://x/y", "/a?next=http://x/y"},
        {"http://127.0.0.1:8080/fw.img", "/fw.img"},
        {"http://127.0.0.1", "/"},
        {"http://[::1]:8080/d/f?x=https://h/p", "/d/f?x=https://h/p"},
    };
    // Each URL must give the same path both ways: a scheme inside the query is not taken for the
    // start of the path, no path at all gives /, and a bracketed IPv6 address with a port is
    // skipped over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string uri;
        // get_file_ser_path returns 0 on success and fills uri with the path used for the digest
        // uri.
        ASSERT_EQ(get_file_ser_path(c.url, uri), 0);
        EXPECT_EQ(uri, c.path);
        // file_server_of parses the same URL for the request line; its path must equal the digest
        // uri above.
        const auto server = cwmp::transfer::file_server_of(c.url);
        ASSERT_TRUE(server.has_value());
        EXPECT_EQ(server->path, c.path);
    }
}
