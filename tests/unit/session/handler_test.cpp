// The session handler driven step by step without sockets: what the ACS
// sends is fed into the receive queue, what the agent answers is read off
// the send queue. Also the request the handler queues for a document.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/md5.h"
#include "base/sys.h"
#include "base/xml.h"
#include "rpc/inform.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "session/handler.h"
#include "session/qbuf.h"
#include "session_fixture.h"
#include "state/cpe_req_list.h"
#include "state/event_list.h"
#include "temp_dir.h"

namespace {

using cwmp::session::Ending;
using cwmp::session::Session;
using cwmp::session::Step;
using testing_http::HttpTest;

std::string body_of(const std::string& request) {
    const auto pos = request.find("\r\n\r\n");
    return pos == std::string::npos ? "" : request.substr(pos + 4);
}

TEST_F(HttpTest, DocumentWithoutEnvelopeGoesOutAsEmptyXmlPost) {
    ASSERT_NE(gen_xml_header(), nullptr);
    std::vector<char> buf(320000);
    const int len = save_to_sendbuf(buf);
    ASSERT_GT(len, 0);
    const std::string request(buf.data(), static_cast<std::size_t>(len));
    EXPECT_NE(request.find("Content-Length:0\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("Content-Type:text/xml; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(body_of(request), "");
    EXPECT_EQ(xmlroot, nullptr);  // the document is gone after serialisation
}

TEST_F(HttpTest, BodyLengthIsFilledIn) {
    have_soap_head = 0;
    ASSERT_NE(gen_xml_header(), nullptr);
    ASSERT_NE(gen_soap_frame("RebootResponse"), nullptr);
    std::vector<char> buf(320000);
    const int len = save_to_sendbuf(buf);
    ASSERT_GT(len, 0);
    const std::string request(buf.data(), static_cast<std::size_t>(len));
    const std::string body = body_of(request);
    EXPECT_NE(body.find("<cwmp:RebootResponse/>"), std::string::npos);
    EXPECT_NE(request.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

TEST_F(HttpTest, DocumentTooBigForTheBufferBecomesResourcesExceededFault) {
    have_soap_head = 0;
    ASSERT_NE(gen_xml_header(), nullptr);
    cwmp::xml::Node* method = gen_soap_frame("GetParameterValuesResponse");
    ASSERT_NE(method, nullptr);
    const std::string big(4000, 'v');
    for (int i = 0; i < 100; ++i) cwmp::xml::new_text_element(method, "Value", big);
    std::vector<char> buf(320000);
    const int len = save_to_sendbuf(buf);
    ASSERT_GT(len, 0);
    const std::string body = body_of(std::string(buf.data(), static_cast<std::size_t>(len)));
    EXPECT_NE(body.find("<FaultCode>9004</FaultCode>"), std::string::npos) << body.substr(0, 400);
    EXPECT_EQ(body.find("GetParameterValuesResponse"), std::string::npos);
}

// --- what the ACS sends ----------------------------------------------------

std::string http200(const std::string& body) {
    return "HTTP/1.1 200 OK\r\ncontent-type: text/xml; charset=\"utf-8\"\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string envelope(const std::string& id, const std::string& method, bool hold = false) {
    std::string head = "<soap-env:Header><cwmp:ID soap-env:mustUnderstand=\"1\">" + id + "</cwmp:ID>";
    if (hold) head += "<cwmp:HoldRequests soap-env:mustUnderstand=\"1\">1</cwmp:HoldRequests>";
    head += "</soap-env:Header>";
    return "<soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">" +
           head + "<soap-env:Body>" + method + "</soap-env:Body></soap-env:Envelope>";
}

std::string inform_response(bool hold = false, const std::string& id = "inform") {
    return http200(envelope(id, "<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>", hold));
}

const std::string kIR = inform_response();
const std::string k204 = "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\n\r\n";
const std::string k204Close = "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
const std::string k401 =
    "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Digest realm=\"acs\", qop=\"auth\", nonce=\"n-1\"\r\n"
    "content-length: 0\r\n\r\n";
// The two ways a connection ends under the handler: the ACS closed it (end
// of file), or a receive failed or timed out.
const std::string kEof = "<end of file>";
const std::string kRecvFailed = "<receive failed>";

// What a queued request is: "empty" (the empty POST answering a 204),
// "empty-xml" (a document without envelope), or the CWMP method it carries.
// Without a device the agent's Inform is the 9002 fault envelope that stands
// in for it, so that is shown as "Inform".
std::string describe(const std::string& request) {
    const std::string body = body_of(request);
    if (body.empty()) {
        if (request.find("Content-Length:0\r\n") == std::string::npos) return "<no length> " + request;
        return request.find("Content-Type: text/plain") != std::string::npos ? "empty" : "empty-xml";
    }
    if (body.find("<FaultCode>9002</FaultCode>") != std::string::npos) return "Inform";
    const auto body_element = body.find(":Body");
    const auto start = body_element == std::string::npos ? body_element : body.find("<cwmp:", body_element);
    if (start == std::string::npos) return "<no method> " + body;
    const auto end = body.find_first_of(" />", start);
    return body.substr(start + 6, end - start - 6);
}

// Owed requests build an envelope named after themselves.
int build_owed_request(cpe_req_node& node) {
    cwmp::rpc::set_header_id("transfercomplete");
    have_soap_head = 1;
    return gen_soap_frame(node.req_name) != nullptr ? 0 : -1;
}

class HandlerTest : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        cwmp::reset_logger_for_tests();
        log_file_path = dir_.file("cpe.log");
        log_file_bak = dir_.file("cpe.log.bak");
        def_level = 4;
        log_module = 0;
        log_out_mode = 1;
        log_size = 100000;
        std::filesystem::remove(log_file_path);
        ASSERT_EQ(init_logger(), 0);
        s_ = Session{};
        ended_ = false;
        peer_closed_ = false;
        reconnects_ = 0;
        reconnect_works_ = true;
        sent_before_reconnect_.clear();
        steps_.clear();
        raw_sent_.clear();

        drain_queues();
        const int have = empty_qbuf_list.node_num();
        if (have < 8) {
            ASSERT_EQ(empty_qbuf_list.queue_create(8 - have), 0);
        }
        (void)reset_sys_sem();
        SEM_INFORM.reset(0);
        ASSERT_EQ(init_event_list(), 0);
        (void)cwmp::rpc::register_method("InformResponse", [](cwmp::xml::Node* m) { return process_inform_resp(m); });
        cwmp::rpc::set_inform_response_followup({});
        cpe_req_list_head.clear();
        cwmp::state::set_request_builder("TransferComplete", &build_owed_request);
        cwmp::state::set_request_builder("X_OwedRequest", &build_owed_request);
        inform_retry = 0;
        empty_post_sent = 0;
    }
    void TearDown() override {
        if (s_.rbuf) empty_qbuf_list.append_buf(std::move(s_.rbuf));
        drain_queues();
        cwmp::rpc::drop_xmlroot();
        cwmp::rpc::drop_xmltop();
        (void)cwmp::rpc::register_method("InformResponse", {});
        cwmp::state::set_request_builder("TransferComplete", {});
        cwmp::state::set_request_builder("X_OwedRequest", {});
        cpe_req_list_head.clear();
        cwmp::state::clear_events();
        inform_retry = 0;
        retry_interval = 0;
        empty_post_sent = 0;
        (void)reset_sys_sem();
        SEM_INFORM.reset(0);
        cwmp::reset_logger_for_tests();
        log_out_mode = 0;
        log_size = 30;
        HttpTest::TearDown();
    }

    static void drain_queues() {
        while (send_qbuf_list.node_move(empty_qbuf_list) == 0) {
        }
        while (recv_qbuf_list.node_move(empty_qbuf_list) == 0) {
        }
    }

    void owe(const char* name) { ASSERT_EQ(add_req(name, nullptr), 0); }

    // The session starts: the handler's first step, up to its first wait.
    std::vector<std::string> start() {
        cwmp::session::begin_session(s_);
        s_.closed_by_peer = [this] { return peer_closed_; };
        // A new connection as the transport makes it: what the old one
        // still queued is dropped.
        s_.reconnect = [this] {
            ++reconnects_;
            while (auto b = recv_qbuf_list.get_buf()) {
                empty_qbuf_list.append_buf(std::move(b));
                (void)SEM_RECV.try_wait();
            }
            peer_closed_ = false;
            sent_before_reconnect_.push_back(raw_sent_.size() + send_qbuf_list.node_num());
            return reconnect_works_;
        };
        run();
        return sent();
    }

    // The ACS sends `text` and closes the connection right after it.
    std::vector<std::string> receive_then_close(const std::string& text) {
        peer_closed_ = true;
        put(text);
        put("");
        run();
        return sent();
    }

    // The ACS sends `text` (or ends the connection); what the agent answers.
    std::vector<std::string> receive(const std::string& text) {
        if (text == kEof || text == kRecvFailed) {
            peer_closed_ = text == kEof;
            put("");
        } else {
            put(text);
        }
        run();
        return sent();
    }

    void put(std::string_view text) {
        auto b = empty_qbuf_list.get_buf();
        ASSERT_TRUE(b) << "no free buffer left";
        ASSERT_EQ(b->to_data(text), 0);
        recv_qbuf_list.append_buf(std::move(b));
        SEM_RECV.post();
    }

    // Runs steps until the handler would wait for data not fed yet, or the
    // session has ended.
    void run() {
        while (!ended_) {
            if (s_.step == Step::AwaitMessage && recv_qbuf_list.node_num() == 0) return;
            steps_.push_back(s_.step);
            if (!cwmp::session::run_step(s_)) ended_ = true;
        }
    }

    std::vector<std::string> sent() {
        std::vector<std::string> out;
        while (auto b = send_qbuf_list.get_buf()) {
            raw_sent_.push_back(std::string(b->text()));
            out.push_back(describe(raw_sent_.back()));
            empty_qbuf_list.append_buf(std::move(b));
        }
        return out;
    }

    std::string log() const { return cwmp::test::read_file(log_file_path); }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }

    cwmp::test::TempDir dir_;
    Session s_;
    bool ended_ = false;
    bool peer_closed_ = false;
    int reconnects_ = 0;
    bool reconnect_works_ = true;
    std::vector<std::size_t> sent_before_reconnect_;  // requests sent before each new connection
    std::vector<Step> steps_;
    std::vector<std::string> raw_sent_;
};

using Out = std::vector<std::string>;

struct Turn {
    std::string in;  // what the ACS sends (kEof, kRecvFailed: the connection ends)
    Out out;         // what the agent answers
};

struct Conversation {
    const char* what;
    std::vector<const char*> owed;  // requests the agent owes at the start
    int empty_post_sent_before;     // left by an earlier session
    std::vector<Turn> turns;        // after the Inform
    Ending ending;
};

// Whole sessions: the empty-POST rules, the owed requests and HoldRequests,
// the ways a session ends.
TEST_F(HandlerTest, Conversations) {
    const Conversation cases[] = {
        {"plain session", {}, 0,
         {{kIR, {"empty-xml"}}, {k204, {"empty"}}, {k204, {}}}, Ending::Normal},
        {"a 204 announcing close ends the session at once", {}, 0,
         {{kIR, {"empty-xml"}}, {k204Close, {}}}, Ending::Normal},
        {"the ACS closes a moment after its 204", {}, 0,
         {{kIR, {"empty-xml"}}, {k204, {"empty"}}, {kEof, {}}}, Ending::Normal},
        {"silence after the last empty POST is a failure", {}, 0,
         {{kIR, {"empty-xml"}}, {k204, {"empty"}}, {kRecvFailed, {}}}, Ending::Retry},
        {"closed before answering the Inform", {}, 0, {{kEof, {}}}, Ending::Retry},
        {"closed instead of answering the first empty POST", {}, 0,
         {{kIR, {"empty-xml"}}, {kEof, {}}}, Ending::Retry},
        {"an empty POST sent by an earlier session counts", {}, 1,
         {{kIR, {"empty-xml"}}, {k204, {}}}, Ending::Normal},
        {"an owed request goes out instead of the empty POST", {"TransferComplete"}, 0,
         {{kIR, {"TransferComplete"}}, {k204, {"empty"}}, {k204, {}}}, Ending::Normal},
        {"HoldRequests keeps owed requests back for that message only", {"TransferComplete"}, 0,
         {{inform_response(true), {"empty-xml"}}, {k204, {"TransferComplete"}}, {k204, {"empty"}}, {k204, {}}},
         Ending::Normal},
        {"an ACS request with HoldRequests is answered alone", {"TransferComplete"}, 0,
         {{kIR, {"TransferComplete"}},
          {http200(envelope("r-1", "<cwmp:X_Vendor_Foo/>", true)), {"Fault"}},
          {k204, {"empty"}}, {k204, {}}},
         Ending::Normal},
        {"one owed request per message with MaxEnvelopes 1, the next after the answer", {"TransferComplete", "X_OwedRequest"}, 0,
         {{kIR, {"TransferComplete"}}, {k204, {"X_OwedRequest"}}, {k204, {"empty"}}, {k204, {}}}, Ending::Normal},
        {"no owed request is sent before the Inform is accepted", {"TransferComplete"}, 0,
         {{k204, {"empty"}}, {k204, {}}}, Ending::Normal},
    };
    for (const Conversation& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        for (const char* name : c.owed) owe(name);
        empty_post_sent = c.empty_post_sent_before;
        EXPECT_EQ(start(), Out{"Inform"});
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            ASSERT_FALSE(ended_) << "ended before turn " << i;
            EXPECT_EQ(receive(c.turns[i].in), c.turns[i].out) << "turn " << i;
        }
        EXPECT_TRUE(ended_);
        EXPECT_EQ(s_.ending, c.ending);
        EXPECT_EQ(inform_retry.load(), c.ending == Ending::Retry ? 1 : 0);
        if (c.ending == Ending::Normal) {
            EXPECT_EQ(empty_post_sent, 0);
        }
        EXPECT_EQ(SEM_HANDLER_ABORT.value(), 1u);  // the transport may close now
    }
}

std::string with_close(const std::string& response) {
    return response.substr(0, response.find("\r\n") + 2) + "connection: close\r\n" +
           response.substr(response.find("\r\n") + 2);
}

const std::string kFoo = http200(envelope("r-1", "<cwmp:X_Vendor_Foo/>"));  // answered with a Fault

struct CloseTurn {
    std::string in;
    bool then_close;  // the ACS closes the connection right after it
    Out out;
};

struct CloseCase {
    const char* what;
    std::vector<CloseTurn> turns;
    Ending ending;
    std::vector<std::size_t> sent_before_reconnect;  // requests already sent at each new connection
};

// The ACS closes the connection after a message that does not end the
// session: what the agent owes goes over a new connection at once, with no
// retry; only a new connection that fails is a failed session.
TEST_F(HandlerTest, SessionGoesOnOverANewConnection) {
    const CloseCase cases[] = {
        {"a request announcing close", {{kIR, false, {"empty-xml"}}, {with_close(kFoo), false, {"Fault"}},
                                        {k204, false, {"empty"}}, {k204, false, {}}},
         Ending::Normal, {2}},
        {"a request, then a close without a word", {{kIR, false, {"empty-xml"}}, {kFoo, true, {"Fault"}},
                                                    {k204, false, {"empty"}}, {k204, false, {}}},
         Ending::Normal, {2}},
        {"the InformResponse announcing close", {{with_close(kIR), false, {"empty-xml"}}, {k204, false, {"empty"}},
                                                 {k204, false, {}}},
         Ending::Normal, {1}},
        {"every message on a connection of its own", {{kIR, true, {"empty-xml"}}, {kFoo, true, {"Fault"}},
                                                      {k204, true, {}}},
         Ending::Normal, {1, 2}},
        {"the new connection closes without an answer", {{kIR, false, {"empty-xml"}}, {kFoo, true, {"Fault"}},
                                                         {kEof, false, {}}},
         Ending::Retry, {2}},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        EXPECT_EQ(start(), Out{"Inform"});
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            ASSERT_FALSE(ended_) << "ended before turn " << i;
            const CloseTurn& t = c.turns[i];
            EXPECT_EQ(t.then_close ? receive_then_close(t.in) : receive(t.in), t.out) << "turn " << i;
        }
        EXPECT_TRUE(ended_);
        EXPECT_EQ(s_.ending, c.ending);
        EXPECT_EQ(sent_before_reconnect_, c.sent_before_reconnect);
        EXPECT_EQ(s_.reconnects, static_cast<int>(c.sent_before_reconnect.size()));
        EXPECT_EQ(inform_retry.load(), c.ending == Ending::Retry ? 1 : 0);
    }
}

TEST_F(HandlerTest, NoNewConnectionIsAFailedSession) {
    reconnect_works_ = false;
    EXPECT_EQ(start(), Out{"Inform"});
    EXPECT_EQ(receive(kIR), Out{"empty-xml"});
    EXPECT_EQ(receive(with_close(kFoo)), Out{});
    EXPECT_TRUE(ended_);
    EXPECT_EQ(s_.ending, Ending::Retry);
    EXPECT_EQ(reconnects_, 1);
    EXPECT_EQ(inform_retry.load(), 1);
    EXPECT_EQ(count(log(), "No new connection to the ACS, the session failed\n"), 1u);
}

// A challenge and a close: the Inform with the Authorization for that
// challenge goes over a new connection at once; the retry count stays.
TEST_F(HandlerTest, ChallengeThenCloseGoesOnOverANewConnection) {
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "close announced" : "closed without a word");
        TearDown();
        SetUp();
        inform_retry = 2;
        ASSERT_EQ(start(), Out{"Inform"});
        EXPECT_EQ(announced ? receive(with_close(k401)) : receive_then_close(k401), Out{"Inform"});
        EXPECT_EQ(sent_before_reconnect_, std::vector<std::size_t>{1});
        EXPECT_NE(raw_sent_.back().find("Authorization: Digest username=\"Mufasa\""), std::string::npos);
        EXPECT_NE(raw_sent_.back().find("nonce=\"n-1\""), std::string::npos);
        EXPECT_NE(raw_sent_.back().find("nc=00000001"), std::string::npos);
        EXPECT_EQ(receive(kIR), Out{"empty-xml"});
        EXPECT_NE(raw_sent_.back().find("nc=00000002"), std::string::npos);
        EXPECT_EQ(receive(k204), Out{"empty"});
        EXPECT_EQ(receive(k204), Out{});
        EXPECT_EQ(s_.ending, Ending::Normal);
        EXPECT_EQ(inform_retry.load(), 0);  // the accepted Inform; no retry was scheduled
        EXPECT_EQ(count(log(), "(post_retry)"), 0u);
    }
}

// The body of a chunked answer, chunk sizes in hexadecimal.
std::string chunked(const std::string& response, std::size_t chunk, const std::string& extension = "",
                    const std::string& trailer = "") {
    const std::size_t head_end = response.find("\r\n\r\n");
    std::string head = response.substr(0, head_end + 2);
    const auto cl = head.find("content-length:");
    head.erase(cl, head.find("\r\n", cl) + 2 - cl);
    std::string out = head + "transfer-encoding: chunked\r\n\r\n";
    const std::string body = response.substr(head_end + 4);
    char size[32];
    for (std::size_t i = 0; i < body.size(); i += chunk) {
        const std::size_t n = std::min(chunk, body.size() - i);
        std::snprintf(size, sizeof size, "%zx", n);
        out += size + extension + "\r\n" + body.substr(i, n) + "\r\n";
    }
    return out + "0" + extension + "\r\n" + trailer + "\r\n";
}

// Chunked answers are decoded before anything reads their body, whatever
// pieces they arrive in; the message is logged decoded, with its length.
TEST_F(HandlerTest, ChunkedAnswersAreDecoded) {
    const std::string body = kIR.substr(kIR.find("\r\n\r\n") + 4);
    const struct {
        const char* what;
        std::string text;
        std::size_t piece;  // bytes per receive (0: all at once)
    } cases[] = {
        {"chunks of 1 byte", chunked(kIR, 1), 0},
        {"chunks of 1 byte, a byte per receive", chunked(kIR, 1), 1},
        {"one large chunk with extensions and a trailer", chunked(kIR, 100000, ";ext=\"v\"", "X-Sum: 5\r\n"), 0},
        {"chunks of 7 bytes in receives of 10", chunked(kIR, 7), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_EQ(start(), Out{"Inform"});
        const std::size_t piece = c.piece ? c.piece : c.text.size();
        Out out;
        for (std::size_t i = 0; i < c.text.size(); i += piece) {
            ASSERT_TRUE(out.empty()) << "answered before the last piece";
            out = receive(c.text.substr(i, piece));
        }
        EXPECT_EQ(out, Out{"empty-xml"});
        EXPECT_EQ(inform_flag.load(), 1);
        const std::string text = log();
        EXPECT_EQ(count(text, "Recv Data : "), 1u);
        EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "\n"),
                  std::string::npos);
        EXPECT_EQ(text.find("transfer-encoding"), std::string::npos);
        EXPECT_EQ(receive(k204), Out{"empty"});
        EXPECT_EQ(receive(k204), Out{});
        EXPECT_EQ(s_.ending, Ending::Normal);
    }
}

// A chunked body that cannot be read, or goes beyond the message limit, is
// an unreadable answer: the session fails and is retried.
TEST_F(HandlerTest, UnreadableChunkedAnswersFailTheSession) {
    const std::string good = chunked(kIR, 50);
    const std::string big = chunked(http200(envelope("x", "<cwmp:X_Big>" + std::string(400000, 'b') + "</cwmp:X_Big>")),
                                    65536);
    const struct {
        const char* what;
        std::string text;
        std::size_t limit;
        const char* reason;
    } cases[] = {
        {"a size that is no number", good.substr(0, good.find("\r\n\r\n") + 4) + "zz\r\n", 0, "(malformed after 0 bytes)"},
        {"data longer than its size", good.substr(0, good.find("\r\n\r\n") + 4) + "2\r\nabc\r\n0\r\n\r\n", 0,
         "(malformed after 2 bytes)"},
        {"beyond the message limit", big, 320000, "(too large after 196608 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        cwmp::runtime::set_max_message_size(c.limit);
        ASSERT_EQ(start(), Out{"Inform"});
        Out out;
        for (std::size_t i = 0; i < c.text.size() && !ended_; i += 300000) out = receive(c.text.substr(i, 300000));
        cwmp::runtime::set_max_message_size(0);
        EXPECT_EQ(out, Out{});
        EXPECT_TRUE(ended_);
        EXPECT_EQ(s_.ending, Ending::Retry);
        EXPECT_EQ(count(log(), std::string("Unreadable chunked body from the ACS ") + c.reason + "\n"), 1u) << log();
    }
}

// A message beyond the usual buffer size is joined up to the message limit;
// beyond it the session fails.
TEST_F(HandlerTest, MessagesOfAnySizeUpToTheLimit) {
    const std::string big = http200(envelope("x", "<cwmp:X_Big>" + std::string(700000, 'b') + "</cwmp:X_Big>"));
    for (const std::size_t limit : {std::size_t{0}, big.size() + 1, big.size()}) {
        SCOPED_TRACE(limit);
        TearDown();
        SetUp();
        cwmp::runtime::set_max_message_size(limit);
        ASSERT_EQ(start(), Out{"Inform"});
        Out out;
        for (std::size_t i = 0; i < big.size() && !ended_; i += 300000) out = receive(big.substr(i, 300000));
        cwmp::runtime::set_max_message_size(0);
        const bool fits = limit == 0 || limit > big.size();
        EXPECT_EQ(out, fits ? Out{"Fault"} : Out{});
        EXPECT_EQ(ended_, !fits);
        if (!fits) {
            EXPECT_EQ(s_.ending, Ending::Retry);
            EXPECT_EQ(count(log(), "The message of the ACS goes beyond the limit of " + std::to_string(limit) +
                                       " bytes\n"),
                      1u);
        }
    }
}

TEST_F(HandlerTest, StepsOfAPlainSessionAreTraced) {
    EXPECT_EQ(start(), Out{"Inform"});
    EXPECT_EQ(receive(kIR), Out{"empty-xml"});
    EXPECT_EQ(receive(k204), Out{"empty"});
    EXPECT_EQ(receive(k204), Out{});
    EXPECT_EQ(steps_, (std::vector<Step>{Step::SendInform, Step::AwaitMessage, Step::Dispatch, Step::SendAnswer,
                                         Step::AwaitMessage, Step::EmptyPost, Step::AwaitMessage, Step::End}));
    const std::string text = log();
    for (const char* change : {"SendInform -> AwaitMessage", "AwaitMessage -> Dispatch", "Dispatch -> SendAnswer",
                               "SendAnswer -> AwaitMessage", "AwaitMessage -> EmptyPost",
                               "EmptyPost -> AwaitMessage", "AwaitMessage -> End"})
        EXPECT_EQ(count(text, std::string("Session step ") + change + "\n"), 1u) << change;
}

// Answers after which the session cannot go on, and whether a retry follows.
TEST_F(HandlerTest, AnswersThatEndTheSession) {
    struct Case {
        const char* what;
        std::string reply;
        Ending ending;
    };
    const Case cases[] = {
        {"500", "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 0\r\n\r\n", Ending::Retry},
        {"broken XML", http200("<soap-env:Envelope><soap-env:Body><cwmp:InformResp"), Ending::Retry},
        {"an error page", http200("<html><body><h1>Service Unavailable</h1></body></html>"), Ending::Retry},
        {"no XML at all", http200("Service Unavailable"), Ending::Retry},
        {"a status line without reason", "HTTP/1.1 200\r\n\r\n", Ending::Retry},
        {"an InformResponse with a foreign cwmp:ID", inform_response(false, "not-the-inform"), Ending::Quiet},
        {"307", "HTTP/1.1 307 Temporary Redirect\r\nlocation: http://127.0.0.1:9/acs\r\n\r\n", Ending::Redirect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        EXPECT_EQ(start(), Out{"Inform"});
        EXPECT_EQ(receive(c.reply), Out{});
        EXPECT_TRUE(ended_);
        EXPECT_EQ(s_.ending, c.ending);
        EXPECT_EQ(inform_retry.load(), c.ending == Ending::Retry ? 1 : 0);
    }
}

// An ACS that redirects every Inform: five redirects are followed, the sixth
// ends the attempt as a failure (the retry back-off applies), and the count
// starts again with the next attempt.
TEST_F(HandlerTest, RedirectLoopEndsAfterFiveRedirects) {
    const std::string redirect = "HTTP/1.1 307 Temporary Redirect\r\nlocation: http://127.0.0.1:9/acs\r\n\r\n";
    std::vector<Ending> endings;
    std::size_t refused = 0;
    // The count runs across sessions until one ends otherwise: a session
    // that fails first, whatever ran before this test.
    EXPECT_EQ(start(), Out{"Inform"});
    EXPECT_EQ(receive(http200("Service Unavailable")), Out{});
    ASSERT_EQ(s_.ending, Ending::Retry);
    for (int attempt = 0; attempt < 7; ++attempt) {
        TearDown();
        SetUp();
        EXPECT_EQ(start(), Out{"Inform"});
        EXPECT_EQ(receive(redirect), Out{});
        EXPECT_TRUE(ended_);
        endings.push_back(s_.ending);
        refused += count(log(), "Redirected more than 5 times in one session attempt, not followed: "
                                "http://127.0.0.1:9/acs\n");
    }
    EXPECT_EQ(endings, (std::vector<Ending>{Ending::Redirect, Ending::Redirect, Ending::Redirect, Ending::Redirect,
                                            Ending::Redirect, Ending::Retry, Ending::Redirect}));
    EXPECT_EQ(refused, 1u);
}

TEST_F(HandlerTest, UnreadableAnswerIsLoggedOnItsOwnLine) {
    EXPECT_EQ(start(), Out{"Inform"});
    EXPECT_EQ(receive(http200("Service Unavailable")), Out{});
    EXPECT_EQ(s_.ending, Ending::Retry);
    EXPECT_EQ(count(log(), "(handle_head_method): get_head_method: can't get memory avliable\n"), 1u) << log();
}

// A message in pieces of any size is joined before it is classified; the
// status line may be cut too.
TEST_F(HandlerTest, SplitMessageIsJoined) {
    const std::string body_start = kIR.substr(kIR.find("\r\n\r\n") + 4);
    const std::size_t header_len = kIR.size() - body_start.size();
    std::vector<std::vector<std::size_t>> cut_sets = {
        {5}, {12}, {1, 5, 12}, {header_len}, {header_len - 2}, {header_len + body_start.size() / 2},
        {30, header_len, header_len + 40},
    };
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < kIR.size(); ++i) every_byte.push_back(i);
    cut_sets.push_back(every_byte);
    for (const auto& cuts : cut_sets) {
        SCOPED_TRACE("cut at " + std::to_string(cuts.front()) + " (" + std::to_string(cuts.size()) + " cuts)");
        TearDown();
        SetUp();
        ASSERT_EQ(start(), Out{"Inform"});
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            ASSERT_EQ(receive(kIR.substr(from, cut - from)), Out{}) << "piece ending at " << cut;
            from = cut;
        }
        EXPECT_EQ(receive(kIR.substr(from)), Out{"empty-xml"});
        EXPECT_EQ(inform_flag.load(), 1);
        // Logged once, whole.
        const std::string text = log();
        EXPECT_EQ(count(text, "Recv Data : "), 1u);
        EXPECT_EQ(count(text, "Recv Data : " + kIR + "\n"), 1u);
        EXPECT_EQ(receive(k204), Out{"empty"});
        EXPECT_EQ(receive(k204), Out{});
        EXPECT_EQ(s_.ending, Ending::Normal);
    }
}

// A secret cut by the receive buffers is masked: masking sees the whole
// message, never a piece of it.
TEST_F(HandlerTest, SecretSplitAcrossReceivesIsNotLogged) {
    const std::string secret = "Pw-7f1e-Hidden";
    const std::string spv = http200(envelope(
        "spv-1",
        "<cwmp:SetParameterValues><ParameterList><ParameterValueStruct>"
        "<Name>InternetGatewayDevice.ManagementServer.Password</Name><Value>" +
            secret + "</Value></ParameterValueStruct></ParameterList><ParameterKey>k</ParameterKey>"
                     "</cwmp:SetParameterValues>"));
    const std::size_t at = spv.find(secret);
    for (std::size_t k = 1; k < secret.size(); ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " characters of the secret");
        TearDown();
        SetUp();
        ASSERT_EQ(start(), Out{"Inform"});
        ASSERT_EQ(receive(kIR), Out{"empty-xml"});
        ASSERT_EQ(receive(spv.substr(0, at + k)), Out{});
        EXPECT_EQ(receive(spv.substr(at + k)).size(), 1u);
        const std::string text = log();
        EXPECT_EQ(count(text, "Recv Data : "), 2u);
        // Neither piece of the secret either.
        for (const std::string& piece : {secret.substr(0, k), secret.substr(k)}) {
            if (piece.size() >= 4) {
                EXPECT_EQ(text.find(piece), std::string::npos) << piece;
            }
        }
    }
}

// A session that ends before its message is whole logs only the length.
TEST_F(HandlerTest, IncompleteMessageAtTheEndIsLoggedByLengthOnly) {
    const std::string piece = kIR.substr(0, 90);
    ASSERT_EQ(start(), Out{"Inform"});
    ASSERT_EQ(receive(piece), Out{});
    EXPECT_EQ(receive(kEof), Out{});
    EXPECT_EQ(s_.ending, Ending::Retry);
    const std::string text = log();
    EXPECT_EQ(count(text, "Recv Data (incomplete, 90 bytes)\n"), 1u) << text;
    EXPECT_EQ(count(text, "Recv Data : "), 0u);
    EXPECT_EQ(text.find(piece.substr(20, 40)), std::string::npos);
}

// Each 401 is answered with a new Inform carrying credentials; after three in
// a row the session ends as if the ACS had closed it, and a retry follows.
TEST_F(HandlerTest, ChallengeLoopEndsAfterThreeInARow) {
    ASSERT_EQ(start(), Out{"Inform"});
    EXPECT_EQ(raw_sent_.back().find("Authorization:"), std::string::npos);
    EXPECT_EQ(receive(k401), Out{"Inform"});
    EXPECT_NE(raw_sent_.back().find("Authorization: Digest username=\"Mufasa\""), std::string::npos);
    EXPECT_NE(raw_sent_.back().find("nc=00000001"), std::string::npos);
    EXPECT_EQ(receive(k401), Out{"Inform"});
    EXPECT_EQ(receive(k401), Out{});
    EXPECT_TRUE(ended_);
    EXPECT_EQ(s_.ending, Ending::Retry);
    EXPECT_EQ(inform_retry.load(), 1);
    EXPECT_EQ(count(log(), "Authentication with the ACS failed"), 1u);
}

TEST_F(HandlerTest, ChallengesCountOnlyInARow) {
    ASSERT_EQ(start(), Out{"Inform"});
    EXPECT_EQ(receive(k401), Out{"Inform"});
    EXPECT_EQ(receive(k401), Out{"Inform"});
    EXPECT_EQ(receive(kIR), Out{"empty-xml"});
    // The ACS challenges again: two more are still answered.
    EXPECT_EQ(receive(k401), Out{"Inform"});
    EXPECT_EQ(receive(k401), Out{"Inform"});
    EXPECT_EQ(receive(kIR), Out{"empty-xml"});
    EXPECT_EQ(receive(k204), Out{"empty"});
    EXPECT_EQ(receive(k204), Out{});
    EXPECT_EQ(s_.ending, Ending::Normal);
    EXPECT_EQ(auth_status, 0);  // a normal end forgets the challenge
    EXPECT_EQ(count(log(), "Authentication with the ACS failed"), 0u);
}

// A clock that only records what the agent sleeps.
class RecordingClock final : public cwmp::sys::Clock {
public:
    std::int64_t now() override { return 1000; }
    void sleep(std::chrono::microseconds d) override { sleeps.push_back(d); }
    std::chrono::milliseconds real(std::chrono::milliseconds) override { return std::chrono::milliseconds{0}; }
    std::vector<std::chrono::microseconds> sleeps;
};

// No free buffer for the Inform: three short waits through the clock seam,
// then the session ends and is retried.
TEST_F(HandlerTest, NoFreeBufferForTheInformEndsTheSession) {
    std::vector<std::unique_ptr<qbuf_node>> taken;
    while (auto b = empty_qbuf_list.get_buf()) taken.push_back(std::move(b));
    RecordingClock clock;
    cwmp::sys::set_clock(&clock);
    const Out out = start();
    cwmp::sys::set_clock(nullptr);
    for (auto& b : taken) empty_qbuf_list.append_buf(std::move(b));
    EXPECT_EQ(out, Out{});
    EXPECT_TRUE(ended_);
    EXPECT_EQ(s_.ending, Ending::Retry);
    EXPECT_EQ(clock.sleeps, std::vector<std::chrono::microseconds>(3, std::chrono::microseconds{30}));
    EXPECT_EQ(count(log(), "Trigger Inform Failed\n"), 1u);
}

// An answer bigger than the usual buffer goes out whole, the buffer grown
// for it up to the message limit; beyond the limit it is the 9004 fault.
TEST_F(HttpTest, AnswersGrowTheBufferUpToTheLimit) {
    have_soap_head = 0;
    for (const std::size_t limit : {std::size_t{0}, std::size_t{320000}}) {
        SCOPED_TRACE(limit);
        cwmp::runtime::set_max_message_size(limit);
        ASSERT_NE(gen_xml_header(), nullptr);
        cwmp::xml::Node* method = gen_soap_frame("GetParameterValuesResponse");
        ASSERT_NE(method, nullptr);
        for (int i = 0; i < 250; ++i) cwmp::xml::new_text_element(method, "Value", std::string(4000, 'v'));
        qbuf_node node;
        const int len = save_to_sendbuf(node);
        cwmp::runtime::set_max_message_size(0);
        ASSERT_GT(len, 0);
        const std::string request(node.text());
        EXPECT_EQ(request.size(), static_cast<std::size_t>(len));
        const std::string body = body_of(request);
        EXPECT_NE(request.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos);
        if (limit == 0) {
            EXPECT_GT(body.size(), 1000000u);
            EXPECT_NE(body.find("GetParameterValuesResponse"), std::string::npos);
        } else {
            EXPECT_NE(body.find("<FaultCode>9004</FaultCode>"), std::string::npos);
        }
        node.trim();
        EXPECT_EQ(node.capacity(), qbuf_node::kDataSize);
    }
}

// With qop "auth-int" the Authorization line covers exactly the body that
// goes out, the 9004 fault that replaces a document too big included; the
// header made for the dropped document does not use up a nonce count.
TEST_F(HttpTest, AuthIntCoversTheBodySent) {
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
                                "qop=\"auth-int\", nonce=\"n0\"\r\n\r\n"),
              to_int(http_result::STATUS_NEED_AUTH));
    digest_auth.cnonce = "0a4f113b";
    have_soap_head = 0;
    for (const bool too_big : {false, true}) {
        SCOPED_TRACE(too_big);
        ASSERT_NE(gen_xml_header(), nullptr);
        cwmp::xml::Node* method = gen_soap_frame("GetParameterValuesResponse");
        ASSERT_NE(method, nullptr);
        for (int i = 0; i < (too_big ? 100 : 1); ++i) cwmp::xml::new_text_element(method, "Value", std::string(4000, 'v'));
        std::vector<char> buf(320000);
        const int len = save_to_sendbuf(buf);
        ASSERT_GT(len, 0);
        const std::string request(buf.data(), static_cast<std::size_t>(len));
        const std::string body = body_of(request);
        EXPECT_EQ(body.find("<FaultCode>9004</FaultCode>") != std::string::npos, too_big);

        HASH digest;
        MD5_CTX ctx;
        MD5Init(ctx);
        MD5Update(ctx, body);
        MD5Final(digest, ctx);
        HASHHEX entity{}, ha1{}, expected{};
        CvtHex(digest, entity);
        const std::string nc = too_big ? "00000002" : "00000001";
        DigestCalcHA1("MD5", testing_http::g_user, "r", testing_http::g_password, "n0", "0a4f113b", ha1);
        DigestCalcResponse(ha1, "n0", nc, "0a4f113b", "auth-int", "POST", "/dir/index.html", entity, expected);
        EXPECT_NE(request.find("nc=" + nc + ","), std::string::npos) << request.substr(0, 600);
        EXPECT_NE(request.find(std::string("response=\"") + expected.data() + "\""), std::string::npos)
            << request.substr(0, 600);
    }
}

}  // namespace
