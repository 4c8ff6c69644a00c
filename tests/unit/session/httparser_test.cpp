// Classification of ACS responses, cookies kept from them, challenges and
// redirects.
#include <gtest/gtest.h>

#include <string>

#include "session_fixture.h"

namespace {

using testing_http::HttpTest;
using testing_http::read_fixture;
using namespace std::string_literals;

constexpr int code(http_result r) { return to_int(r); }

struct ParseCase {
    const char* what;
    std::string text;
    http_result expected;
};

// Each case is parsed from a fresh state, so the table pins single-response rules. A 200 with
// Content-Length 0 counts as no content whatever its type. A status line with no reason phrase is
// refused. 600 characters without any line feed are an error rather than a wait. The "s" suffix
// keeps the embedded NUL, so the body stops after "ab", 2 of the 4 announced bytes, and the parser
// waits for more.
TEST_F(HttpTest, ResultCodes) {
    const std::string soap = "<soap-env:Envelope/>";
    // The first case's Content-Length of 20 equals the size of soap, "<soap-env:Envelope/>", so
    // that body is exactly complete.
    const ParseCase cases[] = {
        {"200 with complete body", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 20\r\n\r\n" + soap,
         http_result::STATUS_OK},
        {"200 without length", "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n" + soap,
         http_result::STATUS_OK},
        {"lower-case names, close", "HTTP/1.1 200 OK\r\ncontent-type: text/xml; charset=\"utf-8\"\r\ncontent-length: "
                                    "20\r\nconnection: close\r\n\r\n" + soap,
         http_result::STATUS_OK},
        {"text/html and text/plain", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Type: TEXT/PLAIN\r\n\r\n",
         http_result::STATUS_OK},
        {"LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nab", http_result::STATUS_OK},
        {"200 length 0 whatever follows", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: image/png\r\n\r\n",
         http_result::STATUS_NO_CONTENT},
        {"204", "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
         http_result::STATUS_NO_CONTENT},
        {"soap+xml", "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\n\r\n", http_result::CONTENT_NOT_SUPPORT},
        {"body short", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + std::string(300, 'x'),
         http_result::DATA_NOT_FULL},
        {"header block cut", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Ty", http_result::DATA_NOT_FULL},
        {"header cut after a line", "HTTP/1.1 204 No Content\r\n", http_result::DATA_NOT_FULL},
        {"status line without reason", "HTTP/1.1 200\r\n\r\n", http_result::PARSER_ERROR},
        {"empty text", "", http_result::PARSER_ERROR},
        {"status line not all there", "HTTP/1.1 200 OK", http_result::DATA_NOT_FULL},
        {"no line feed in 600 characters", std::string(600, 'H'), http_result::PARSER_ERROR},
        {"empty status line", "\r\n\r\n", http_result::PARSER_ERROR},
        {"301", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://x/\r\n\r\n", http_result::PARSER_ERROR},
        {"302 without Location", "HTTP/1.1 302 Found\r\n\r\n", http_result::PARSER_ERROR},
        {"307 without Location", "HTTP/1.1 307 Temporary Redirect\r\n\r\n", http_result::PARSER_ERROR},
        {"400", "HTTP/1.1 400 Bad Request\r\n\r\n", http_result::STATUS_BAD_REQUEST},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", http_result::STATUS_NOT_FOUND},
        {"401 without challenge", "HTTP/1.1 401 Unauthorized\r\n\r\n", http_result::PARSER_ERROR},
        {"401 Negotiate", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n\r\n",
         http_result::PARSER_ERROR},
        {"401 Basic", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"acs\"\r\n\r\n",
         http_result::STATUS_NEED_AUTH},
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", http_result::UNKNOW_STATUS_CODE},
        {"100", "HTTP/1.1 100 Continue\r\n\r\n", http_result::UNKNOW_STATUS_CODE},
        {"bad cookie", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1;\r\n\r\n", http_result::FORMAT_ERROR},
        {"bad cookie with 401",
         "HTTP/1.1 401 Unauthorized\r\nSet-Cookie: =1\r\nWWW-Authenticate: Basic realm=\"a\"\r\n\r\n",
         http_result::FORMAT_ERROR},
        {"NUL ends the text", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab\0cd"s,
         http_result::DATA_NOT_FULL},
    };
    for (const auto& c : cases) {
        // Cookie and authentication state carries over between calls, so each case starts from a
        // reset.
        cwmp::session::reset_http_state();
        EXPECT_EQ(parse_http_header(c.text), code(c.expected)) << c.what;
    }
    // Codes here that are not in the first table map either to STATUS_OTHER_CODE or to
    // UNKNOW_STATUS_CODE. 402, 403, 405, 417, 421 and 426 are "other". 418, 420, 427 and 503 are
    // unknown, like 500 and 100 above.
    const std::pair<int, http_result> statuses[] = {
        {402, http_result::STATUS_OTHER_CODE}, {403, http_result::STATUS_OTHER_CODE},
        {405, http_result::STATUS_OTHER_CODE}, {417, http_result::STATUS_OTHER_CODE},
        {418, http_result::UNKNOW_STATUS_CODE}, {420, http_result::UNKNOW_STATUS_CODE},
        {421, http_result::STATUS_OTHER_CODE}, {426, http_result::STATUS_OTHER_CODE},
        {427, http_result::UNKNOW_STATUS_CODE}, {503, http_result::UNKNOW_STATUS_CODE},
    };
    for (const auto& [status, expected] : statuses)
        EXPECT_EQ(parse_http_header("HTTP/1.1 " + std::to_string(status) + " X\r\n\r\n"), code(expected)) << status;
}

// Slow links, proxies and TLS records deliver a response in pieces of any
// size: until its header block has arrived, every piece asks for more.
TEST_F(HttpTest, ResponseCutAnywhereInItsHeaderWaitsForMore) {
    // Prefixes start at length 1 because the empty text is a PARSER_ERROR, not a wait, as the
    // first table shows.
    for (const char* name : {"InformResponse-2.http", "status204-1.http", "GetParameterValues-1.http"}) {
        const std::string whole = read_fixture(name);
        const auto header_end = whole.find("\r\n\r\n");
        ASSERT_NE(header_end, std::string::npos) << name;
        // The bound header_end + 4 takes in the whole blank-line terminator. The longest prefix
        // tried, header_end + 3 characters, still lacks its final line feed.
        for (std::size_t n = 1; n < header_end + 4; ++n) {
            cwmp::session::reset_http_state();
            ASSERT_EQ(parse_http_header(whole.substr(0, n)), code(http_result::DATA_NOT_FULL)) << name << " cut at " << n;
        }
        cwmp::session::reset_http_state();
        // Only the full response may leave the waiting state. Whatever it yields instead, it must
        // not be DATA_NOT_FULL.
        EXPECT_NE(parse_http_header(whole), code(http_result::DATA_NOT_FULL)) << name;
    }
}

// Captured ACS responses from the fixture directory must classify as shown, each parsed from a
// fresh state.
TEST_F(HttpTest, CorpusResponses) {
    const std::pair<const char*, http_result> files[] = {
        {"AddObject-1.http", http_result::STATUS_OK},
        {"DeleteObject-1.http", http_result::STATUS_OK},
        {"Download-1.http", http_result::STATUS_OK},
        {"FactoryReset-1.http", http_result::STATUS_OK},
        {"GetParameterNames-1.http", http_result::STATUS_OK},
        {"GetParameterNames-2.http", http_result::STATUS_OK},
        {"GetParameterValues-1.http", http_result::STATUS_OK},
        {"GetParameterValues-2.http", http_result::STATUS_OK},
        {"InformResponse-1.http", http_result::STATUS_OK},
        {"InformResponse-2.http", http_result::STATUS_OK},
        {"Reboot-1.http", http_result::STATUS_OK},
        {"SetParameterValues-1.http", http_result::STATUS_OK},
        {"TransferCompleteResponse-1.http", http_result::STATUS_OK},
        {"status204-1.http", http_result::STATUS_NO_CONTENT},
        {"status204-2.http", http_result::STATUS_NO_CONTENT},
    };
    for (const auto& [name, expected] : files) {
        cwmp::session::reset_http_state();
        EXPECT_EQ(parse_http_header(read_fixture(name)), code(expected)) << name;
    }
    // The session cookie that the ACS sets without attributes is kept.
    cwmp::session::reset_http_state();
    // The same file is expected to give STATUS_OK in the table above, so a return of 0 here ties
    // STATUS_OK to 0.
    ASSERT_EQ(parse_http_header(read_fixture("InformResponse-2.http")), 0);
    EXPECT_EQ(have_cookie_flag, 1);
    EXPECT_EQ(set_cookie, 1);
    EXPECT_EQ(session_cookie_array[0].name, "session");
    EXPECT_EQ(session_cookie_array[0].value, "f347be896a6280cf");
    // The value is checked in both arrays, so a cookie read from the response lands in
    // session_cookie_array and in tembrix_setcookie_array alike.
    EXPECT_EQ(tembrix_setcookie_array[0].value, "f347be896a6280cf");
}

// Wherever the receive buffer cuts a message, the parser asks for the rest
// and takes the joined text.
TEST_F(HttpTest, SplitMessageWaitsForTheRest) {
    // Cuts start just past the first line feed and run to one character short of the whole text.
    // They fall both in the header and in the body.
    for (const char* name : {"InformResponse-1.http", "GetParameterValues-2.http", "status204-1.http"}) {
        const std::string whole = read_fixture(name);
        const auto first_lf = whole.find('\n');
        // final_code is computed once, from the state left by whatever ran before, and each
        // rejoined text must reproduce it.
        const int final_code = parse_http_header(whole);
        for (std::size_t cut = first_lf + 1; cut < whole.size(); ++cut) {
            cwmp::session::reset_http_state();
            ASSERT_EQ(parse_http_header(whole.substr(0, cut)), code(http_result::DATA_NOT_FULL))
                << name << " cut at " << cut;
            // No reset comes before this call, so the state left by the partial parse is in place
            // when the joined text arrives.
            EXPECT_EQ(parse_http_header(whole.substr(0, cut) + whole.substr(cut)), final_code) << name << " " << cut;
        }
    }
    // 300 of the 500 announced body bytes give DATA_NOT_FULL. With the other 200 appended, the
    // same head yields STATUS_OK.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nContent-Type: text/xml\r\n\r\n";
    EXPECT_EQ(parse_http_header(head + std::string(300, 'a')), code(http_result::DATA_NOT_FULL));
    EXPECT_EQ(parse_http_header(head + std::string(300, 'a') + std::string(200, 'b')), code(http_result::STATUS_OK));
}

// When ok is false, only the FORMAT_ERROR result is checked. Otherwise an empty string means that
// field must stay empty.
struct CookieCase {
    const char* header;  // value of Set-Cookie
    bool ok;
    const char* name;
    const char* value;
    const char* path;
    const char* domain;
};

// Rules shown by the table: a trailing or doubled semicolon fails the whole response, and so does
// a missing name or '='. A bare attribute name such as "Path" or "expires" is refused as a cookie
// name. Unknown attributes are skipped. The first Path wins. Outer spaces are trimmed but inner
// ones kept, and a value may itself contain '='.
TEST_F(HttpTest, SetCookieForms) {
    const CookieCase cases[] = {
        {"a=1", true, "a", "1", "", ""},
        {"session=b6774c0c97d41be9", true, "session", "b6774c0c97d41be9", "", ""},
        {"a=1; Path=/", true, "a", "1", "/", ""},
        {"a=1; path=/acs; Domain=acs.test", true, "a", "1", "/acs", "acs.test"},
        {"a=1;Path=/x;Path=/y", true, "a", "1", "/x", ""},
        {"a=1; HttpOnly", true, "a", "1", "", ""},
        {"a=1; Secure; SameSite=Strict", true, "a", "1", "", ""},
        {"a=1; Max-Age=3600", true, "a", "1", "", ""},
        {"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT", true, "a", "1", "", ""},
        {"a=1; expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly", true, "a", "1", "", ""},
        {"  a=x y  ", true, "a", "x y", "", ""},
        {"a=1;", false, "", "", "", ""},
        {"a=1; Path=/;", false, "", "", "", ""},
        {"a=1 ; Priority=High", true, "a", "1", "", ""},
        {"a=1; Partitioned; Path=/x", true, "a", "1", "/x", ""},
        {"=1", false, "", "", "", ""},
        {"novalue", false, "", "", "", ""},
        {"Path=/", false, "", "", "", ""},
        {"expires=1", false, "", "", "", ""},
        {"", false, "", "", "", ""},
        {"a=abc=", true, "a", "abc=", "", ""},
        {"a=1;; Path=/", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        cwmp::session::reset_http_state();
        const int rc = parse_http_header(std::string("HTTP/1.1 200 OK\r\nSet-Cookie: ") + c.header + "\r\n\r\n");
        if (!c.ok) {
            EXPECT_EQ(rc, code(http_result::FORMAT_ERROR)) << c.header;
            continue;
        }
        EXPECT_EQ(rc, 0) << c.header;
        EXPECT_EQ(session_cookie_array[0].name, c.name) << c.header;
        EXPECT_EQ(session_cookie_array[0].value, c.value) << c.header;
        EXPECT_EQ(session_cookie_array[0].path, c.path) << c.header;
        EXPECT_EQ(session_cookie_array[0].domain, c.domain) << c.header;
        // A second slot staying empty shows that one header fills exactly one table entry.
        EXPECT_TRUE(session_cookie_array[1].name.empty()) << c.header;
    }
}

TEST_F(HttpTest, SetCookie2HoldsSeveralCookies) {
    // With the second argument true, the text is read as a Set-Cookie2 value. Commas split
    // cookies, except inside double quotes, and the quotes stay part of the value and the port.
    // Version is read as 1 whether written bare or quoted.
    ASSERT_EQ(parse_cookie("a=1;Version=1;Path=/, b=\"x,y\";Version=\"1\";Port=\"80,7547\", c=3;Version=1", true), 0);
    EXPECT_EQ(session_cookie_array[0].name, "a");
    EXPECT_EQ(session_cookie_array[1].name, "b");
    EXPECT_EQ(session_cookie_array[1].value, "\"x,y\"");
    EXPECT_EQ(session_cookie_array[1].port, "\"80,7547\"");
    EXPECT_EQ(session_cookie_array[2].name, "c");
    EXPECT_EQ(cookie_version, 1u);
    // One bad cookie fails the whole value.
    EXPECT_EQ(parse_cookie("d=4;Version=1, =5", true), -1);
}

// Unlike a bad Set-Cookie, a bad Set-Cookie2 does not fail the response. The body is still framed:
// 5 of the 10 announced bytes wait, and all 10 give STATUS_OK. have_cookie_flag is set, yet
// set_cookie stays 0.
TEST_F(HttpTest, BadSetCookie2IsDroppedAndTheRestStillRead) {
    const std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie2: =bad\r\nContent-Length: 10\r\n\r\n";
    EXPECT_EQ(parse_http_header(head + "12345"), code(http_result::DATA_NOT_FULL));
    EXPECT_EQ(parse_http_header(head + "1234567890"), code(http_result::STATUS_OK));
    EXPECT_EQ(set_cookie, 0);
    EXPECT_EQ(have_cookie_flag, 1);
}

// A cookie replaces an earlier one only when its name, domain and path all match.
TEST_F(HttpTest, SameCookieIsReplacedNotDuplicated) {
    auto set = [](const std::string& v) {
        return parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: " + v + "\r\n\r\n");
    };
    ASSERT_EQ(set("a=1; Path=/acs"), 0);
    ASSERT_EQ(set("b=1"), 0);
    ASSERT_EQ(set("a=2; path=/ACS"), 0);   // same name, domain and path (path compared without case)
    EXPECT_EQ(session_cookie_array[0].value, "2");
    // An empty third slot shows that a=2 overwrote slot 0 and b stayed in slot 1.
    EXPECT_TRUE(session_cookie_array[2].name.empty());
    ASSERT_EQ(set("a=3; Path=/other"), 0);  // another path: another cookie
    ASSERT_EQ(set("a=4; Path=/acs; Domain=x.test"), 0);  // another domain too
    EXPECT_EQ(session_cookie_array[2].value, "3");
    EXPECT_EQ(session_cookie_array[3].value, "4");
    std::string out;
    ASSERT_EQ(gen_cookie_info(out), 0);
    // gen_cookie_info joins name=value pairs with ';' and no space, in table order, after a single
    // "Cookie: " prefix.
    EXPECT_EQ(out, "Cookie: a=2;b=1;a=3;a=4");
}

// The loop takes slots 0 to 19 with no reset in between, so the table holds 20 cookies.
TEST_F(HttpTest, TwentyFirstCookieIsRefused) {
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: c" + std::to_string(i) + "=v\r\n\r\n"), 0) << i;
    // A 21st distinct cookie is refused, and the whole response then reads as FORMAT_ERROR.
    EXPECT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: c20=v\r\n\r\n"), code(http_result::FORMAT_ERROR));
    // Existing ones can still be replaced.
    EXPECT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: c7=new\r\n\r\n"), 0);
    EXPECT_EQ(session_cookie_array[7].value, "new");
    // A new session starts with a free table.
    cwmp::session::reset_session_cookies();
    // reset_session_cookies frees the table, while reset_http_state is not called in this test.
    EXPECT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: c20=v\r\n\r\n"), 0);
}

// A 2000-character cookie value and a 1500-character nonce must come back whole, so header lines
// are not cut to some fixed line length.
TEST_F(HttpTest, LongHeaderLinesAreKeptWhole) {
    const std::string value(2000, 'k');
    ASSERT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: long=" + value + "; Path=/\r\n\r\n"), 0);
    EXPECT_EQ(session_cookie_array[0].value, value);
    const std::string nonce(1500, 'n');
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"" + nonce +
                                "\", qop=\"auth\"\r\n\r\n"),
              1);
    EXPECT_EQ(digest_auth.nonce, nonce);
}

// auth_status 2 marks a Digest challenge, and the header name is matched without regard to case.
// The nc, method and uri fields are not taken from this response but are set to "00000001", "POST"
// and "/dir/index.html". opaque stays unset when the challenge has none.
TEST_F(HttpTest, DigestChallengeFillsTheRecord) {
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Digest realm=\"r\", nonce=\"n\", "
                                "qop=\"auth\"\r\n\r\n"),
              1);
    EXPECT_EQ(auth_status, 2);
    EXPECT_EQ(digest_auth.realm, "r");
    EXPECT_EQ(digest_auth.nonce, "n");
    EXPECT_EQ(digest_auth.qop, "auth");
    EXPECT_FALSE(digest_auth.opaque.has_value());
    EXPECT_EQ(digest_auth.nc, "00000001");
    EXPECT_EQ(digest_auth.method, "POST");
    EXPECT_EQ(digest_auth.uri, "/dir/index.html");
    const std::string first_cnonce = digest_auth.cnonce;
    // The client nonce is lowercase hexadecimal, and a new one is drawn for each challenge.
    EXPECT_EQ(first_cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"m\"\r\n\r\n"),
              1);
    EXPECT_NE(digest_auth.cnonce, first_cnonce);
    // A challenge without qop clears the qop kept from the previous one.
    EXPECT_TRUE(digest_auth.qop.empty());
}

// Digest is taken even when it is listed after Negotiate and Basic. With no Digest offered, Basic
// is chosen, and auth_status becomes 1. Negotiate alone yields PARSER_ERROR, as in the first
// table.
TEST_F(HttpTest, DigestIsPreferredAmongSeveralChallenges) {
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic "
                                "realm=\"b\"\r\nWWW-Authenticate: Digest realm=\"d\", nonce=\"n\"\r\n\r\n"),
              1);
    EXPECT_EQ(auth_status, 2);
    EXPECT_EQ(digest_auth.realm, "d");
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic "
                                "realm=\"b\"\r\n\r\n"),
              1);
    EXPECT_EQ(auth_status, 1);
}

TEST_F(HttpTest, RedirectLocations) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://acs.example.net:7547/cwmp", "http://acs.example.net:7547/cwmp"},
        {"HTTP://acs.example.net/", "HTTP://acs.example.net/"},
        {"//other.test:8080/acs", "http://other.test:8080/acs"},
        {"/new/path?x=1", "http://127.0.0.1:7547/new/path?x=1"},
        {"https://acs.example.net/cwmp", "https://acs.example.net/cwmp"},
        {"https://", nullptr},
        {"ftp://acs.example.net/", nullptr},
        {"relative/path", nullptr},
        {"", nullptr},
        {"http://", nullptr},
    };
    for (const auto& [location, url] : cases) {
        std::string got = "untouched";
        const int rc = parse_http_header("HTTP/1.1 302 Moved\r\nContent-Length: 0\r\nlocation: " +
                                             std::string(location) + "\r\n\r\n",
                                         &got);
        if (url == nullptr) {
            EXPECT_EQ(rc, code(http_result::PARSER_ERROR)) << location;
            EXPECT_EQ(got, "untouched");
        } else {
            EXPECT_EQ(rc, code(http_result::STATUS_NEED_REDIRECTD)) << location;
            EXPECT_EQ(got, url);
        }
        // A temporary redirect reads its Location alike and says so.
        got = "untouched";
        // The third argument reports a 307. It is expected true for every Location here, even a
        // refused one.
        bool temporary = false;
        EXPECT_EQ(parse_http_header("HTTP/1.1 307 Temporary Redirect\r\nlocation: " + std::string(location) +
                                        "\r\n\r\n",
                                    &got, &temporary),
                  code(url == nullptr ? http_result::PARSER_ERROR : http_result::STATUS_NEED_REDIRECTD))
            << location;
        EXPECT_EQ(got, url == nullptr ? "untouched" : url);
        EXPECT_EQ(temporary, true) << location;
    }
    // The new URL must fit the configuration's URL field.
    std::string got;
    // 14 characters of prefix plus 241 'p' give 255 characters. That length is accepted, and one
    // more character is refused with a different code.
    const std::string longest = "http://a.test/" + std::string(255 - 14, 'p');
    EXPECT_EQ(parse_http_header("HTTP/1.1 302 Found\r\nLocation: " + longest + "\r\n\r\n", &got), 2);
    EXPECT_EQ(got, longest);
    EXPECT_EQ(parse_http_header("HTTP/1.1 302 Found\r\nLocation: " + longest + "p\r\n\r\n", &got), 9);
}

TEST_F(HttpTest, RedirectFromHttpsStaysWithHttps) {
    // A Location without a scheme keeps https; a plain http one is refused
    // (302 and 307 alike): the certificate checks are never left behind.
    ASSERT_EQ(cwmp::session::load_acs_connection("https://127.0.0.1/cwmp"), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"//other.test:8443/acs", "https://other.test:8443/acs"},
        {"/new/path", "https://127.0.0.1:443/new/path"},
        {"https://other.test/acs", "https://other.test/acs"},
        {"http://plain.test/acs", nullptr},
        {"HTTP://plain.test/acs", nullptr},
    };
    for (const auto& [location, url] : cases) {
        for (const char* status : {"302 Found", "307 Temporary Redirect"}) {
            std::string got;
            EXPECT_EQ(parse_http_header("HTTP/1.1 " + std::string(status) + "\r\nLocation: " + location + "\r\n\r\n",
                                        &got),
                      code(url != nullptr ? http_result::STATUS_NEED_REDIRECTD : http_result::PARSER_ERROR))
                << location << " " << status;
            EXPECT_EQ(got, url != nullptr ? url : "") << location;
        }
    }
}

// get_line returns how many characters it copied, stopping at CR or LF. It keeps one byte of the
// buffer for the terminating NUL: with 8 bytes, "0123456789" gives 7. Text without a line end is
// copied whole, and an empty buffer copies nothing.
TEST(GetLine, CopiesOneLineCutToTheBuffer) {
    char line[8];
    EXPECT_EQ(get_line(line, "abc\r\ndef"), 3);
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(get_line(line, "\r\n"), 0);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(get_line(line, "0123456789\n"), 7);
    EXPECT_STREQ(line, "0123456");
    EXPECT_EQ(get_line(line, "xy"), 2);
    EXPECT_EQ(get_line(std::span<char>(), "xy"), 0);
}

}  // namespace

namespace {

// How the body of a response is delimited, read from its head.
TEST(MessageFraming, FromTheHead) {
    using cwmp::session::message_framing;
    // complete means the blank line ending the head was found. The status is read even from an
    // unfinished head. length stays empty when the body is chunked or the value does not parse, as
    // with "1x".
    const struct {
        const char* what;
        std::string text;
        bool complete;
        int status;
        bool chunked;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"head not ended", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", false, 200, false, {}},
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nabc", true, 200, false, 12},
        {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n5\r\n", true, 200, true, {}},
        {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         true, 200, true, {}},
        {"a coding after chunked is not chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", true,
         200, false, {}},
        {"401 chunked", "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n", true, 401, true, {}},
        {"204 never has a body", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         true, 204, false, {}},
        {"bad length", "HTTP/1.1 401 x\r\nContent-Length: 1x\r\n\r\n", true, 401, false, {}},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nab", true, 200, false, 2},
    };
    // Chunked counts only when it is the last transfer coding, and it then overrides any
    // Content-Length. A 204 is given neither framing, whatever its headers say.
    for (const auto& c : cases) {
        const auto f = message_framing(c.text);
        EXPECT_EQ(f.head_complete, c.complete) << c.what;
        EXPECT_EQ(f.status, c.status) << c.what;
        EXPECT_EQ(f.chunked, c.chunked) << c.what;
        EXPECT_EQ(f.content_length, c.length) << c.what;
        if (c.complete) {
            const auto end = c.text.find("\r\n\r\n");
            // The body starts just past the blank line. That is 4 characters after a CRLF pair, or
            // 2 after a bare "\n\n".
            const std::size_t expected = end != std::string::npos ? end + 4 : c.text.find("\n\n") + 2;
            EXPECT_EQ(f.body_offset, expected) << c.what;
        }
    }
}

// head_for_decoded_body drops every Transfer-Encoding and Content-Length line, whatever their
// case, and keeps the other lines in order. It then adds "Content-Length: <size>\r\n" just before
// the blank line. In a head with bare line feeds, the added line still ends in CRLF while the
// others keep LF.
TEST(MessageFraming, HeadForADecodedBody) {
    EXPECT_EQ(cwmp::session::head_for_decoded_body(
                  "HTTP/1.1 200 OK\r\nServer: x\r\nTransfer-Encoding: chunked\r\ncontent-length: 9\r\n"
                  "Set-Cookie: a=1; Path=/\r\n\r\n",
                  1234),
              "HTTP/1.1 200 OK\r\nServer: x\r\nSet-Cookie: a=1; Path=/\r\nContent-Length: 1234\r\n\r\n");
    EXPECT_EQ(cwmp::session::head_for_decoded_body("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n", 0),
              "HTTP/1.1 200 OK\nContent-Length: 0\r\n\n");
}

}  // namespace
