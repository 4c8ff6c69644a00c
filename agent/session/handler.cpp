#include "session/handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/store.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/workers.h"
#include "rpc/inform.h"
#include "rpc/soap_fault.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/auth.h"
#include "session/comm.h"
#include "session/httparser.h"
#include "session/httpgen.h"
#include "session/qbuf.h"
#include "state/cpe_req_list.h"
#include "state/event_list.h"

int empty_post_sent = 0;

namespace {

using cwmp::session::Ending;
using cwmp::session::Session;
using cwmp::session::Step;

constexpr cwmp::LogSite kLog{8, "handler.c"};
// Room kept for the request's head when a buffer grows for its body.
constexpr std::size_t kHeadRoom = 64 * 1024;

// A message beyond the usual buffer size went through a session.
std::atomic<bool> g_big_message{false};
void note_size(std::size_t bytes) {
    if (bytes >= qbuf_node::kDataSize) g_big_message = true;
}

std::function<void()>& end_of_session_work() {
    static std::function<void()> work;
    return work;
}

void release(std::unique_ptr<qbuf_node>& buf) {
    if (buf) empty_qbuf_list.append_buf(std::move(buf));
}

// Ends the session: deferred tasks, buffers back, wait for the last send,
// then the transport threads stop and release the connection.
void handle_termination() {
    // The answers go out before the deferred tasks run: a task may reboot
    // the device, and the ACS must have what the agent acknowledged.
    cwmp::session::wait_sends_done();
    CPE_LOG(kLog, 4, "Start exec task\n");
    if (auto& work = end_of_session_work()) work();
    CPE_LOG(kLog, 4, "Exec task successful\n");
    while (recv_qbuf_list.node_move(empty_qbuf_list) == 0) {
    }
    buf_queue_display(empty_qbuf_list);
    buf_queue_display(send_qbuf_list);
    buf_queue_display(recv_qbuf_list);
    cwmp::session::stop_transport();
    CPE_LOG(kLog, 4, "Post signal SIG_ABORT to p_send p_recv\n");
    cwmp::rpc::drop_xmlroot();
    cwmp::rpc::drop_xmltop();
    SEM_SEND.post();
    SEM_HANDLER_ABORT.post();
    CPE_LOG(kLog, 4, "Handler thread will closed\n");
}

// A free buffer, trying three times.
std::unique_ptr<qbuf_node> take_free_buffer() {
    for (int i = 0; i < 3; ++i) {
        if (auto b = empty_qbuf_list.get_buf()) {
            CPE_LOG(kLog, 4, "Get empty buf successful\n");
            return b;
        }
        CPE_LOG(kLog, 1, "empty buffer is NULL\n");
        cwmp::sys::sleep_for(std::chrono::microseconds{30});
    }
    return nullptr;
}

// Before a request goes out: when the ACS closed the connection after its
// last message (or said it would), the request takes a new one, with the
// session's cookies and authorisation. nullopt when the request may go;
// otherwise how the session ends (the new connection failed).
std::optional<Ending> ensure_connection(Session& s) {
    if (!s.answered_on_link || (!s.link_closing && !s.closed_by_peer())) return std::nullopt;
    CPE_LOG(kLog, 2, "The ACS closed the connection, the session goes on over a new one\n");
    if (!s.reconnect || !s.reconnect()) {
        CPE_LOG(kLog, 1, "No new connection to the ACS, the session failed\n");
        return Ending::Retry;
    }
    s.link_closing = false;
    s.answered_on_link = false;
    ++s.reconnects;
    return std::nullopt;
}

// save_send_data / save_empty_post: fills a free buffer and puts it on the
// send queue (SEM_SEND is posted by the caller). nullopt when queued;
// otherwise how the session has to end.
std::optional<Ending> queue_message(Session& s, bool empty_post) {
    if (auto failed = ensure_connection(s)) {
        cwmp::rpc::drop_xmlroot();
        return failed;
    }
    std::unique_ptr<qbuf_node> buf = take_free_buffer();
    if (!buf) {
        cwmp::rpc::drop_xmlroot();
        CPE_LOG(kLog, 1, "Can't get empty buffer\n");
        return Ending::Quiet;
    }
    const int len = empty_post ? gen_http_header_empty(buf->get_data()) : save_to_sendbuf(*buf);
    cpe_env_num = 0;
    if (len > 0) note_size(static_cast<std::size_t>(len));
    if (len < 0) {
        CPE_LOG(kLog, 1, "savd send data error\n");
        release(buf);
        return Ending::Quiet;
    }
    cwmp::session::note_message_queued();
    send_qbuf_list.append_buf(std::move(buf));
    CPE_LOG(kLog, 4, "Insert send_qbuf successful \n");
    return std::nullopt;
}

// The Inform, queued; nullopt, or how the session ends.
std::optional<Ending> send_inform(Session& s) {
    if (gen_xml_header() == nullptr) return Ending::Retry;
    if (init_inform() != 0) return Ending::Retry;
    return queue_message(s, false);
}

// Redirects followed since the last session that did not end in one (the
// handler threads of successive sessions, one after the other).
std::atomic<int> g_redirects{0};

// The ACS moved: later sessions go to the new URL, the next one at once.
void record_redirect(const std::string& url) {
    agent_conf_record conf{};
    if (get_agent_conf(&conf) == 0) {
        cwmp::text::copy(conf.acs_url, url);
        (void)set_agent_conf(&conf);
    }
    {
        cwmp::store::Session store;
        if (!store.write_text(cwmp::store::kAcsUrl, url, 0))
            CPE_LOG(kLog, 1, "Can't write item 0x%x into the configuration store\n", cwmp::store::kAcsUrl.id);
    }
    (void)add_event("6 CONNECTION REQUEST", "");
    SEM_INFORM.post();
}

// A temporary redirect: the session starts again at once at that URL, with
// the same events; later sessions go to the stored URL.
void follow_temporary_redirect(const std::string& url) {
    cwmp::session::use_acs_url_once(url);
    cwmp::state::mark_events_unsent();
    SEM_INFORM.post();
}

// Appends the continuation of a split message, the buffer growing as
// needed; false when the message would pass the message limit.
bool join(qbuf_node& into, std::string_view more) {
    const std::size_t have = into.text().size();
    const std::size_t limit = cwmp::runtime::max_message_size();
    if (have + more.size() + 1 > limit || !into.reserve(have + more.size() + 1)) return false;
    auto data = into.get_data();
    std::memcpy(data.data() + have, more.data(), more.size());
    data[have + more.size()] = '\0';
    return true;
}

// Puts a new message or its continuation into s.rbuf: a chunked body goes
// through its decoder, anything else is joined as it came. False when the
// message cannot be held (beyond the limit).
bool take_piece(Session& s, std::unique_ptr<qbuf_node> buf) {
    if (s.last != to_int(http_result::DATA_NOT_FULL) || !s.rbuf) {
        release(s.rbuf);
        s.chunked.reset();
        s.rbuf = std::move(buf);
        return true;
    }
    bool ok = true;
    if (s.chunked) {
        // Decoded as it comes, so that the coding's overhead never counts
        // against the limit.
        (void)s.chunked->decoder.feed(buf->text(), s.chunked->body);
    } else {
        ok = join(*s.rbuf, buf->text());
    }
    release(buf);
    return ok;
}

// What the body of the message in s.rbuf still needs: nullopt when it is
// whole (a chunked one then decoded, with a head that gives its length),
// DATA_NOT_FULL while it is arriving, PARSER_ERROR when it cannot be read.
std::optional<http_result> frame_body(Session& s) {
    if (!s.chunked) {
        const auto f = cwmp::session::message_framing(s.rbuf->text());
        if (!f.head_complete) return std::nullopt;  // the parser waits for the head itself
        if (!f.chunked) {
            // A body of a given length that has not all come (the parser
            // looks at 200 answers itself; here the others, such as a 401
            // with an error page, so that its end is not taken for the next
            // answer).
            const std::size_t have = s.rbuf->text().size() - f.body_offset;
            if (f.content_length && f.status != 200 && have < *f.content_length)
                return http_result::DATA_NOT_FULL;
            return std::nullopt;
        }
        const std::size_t limit = cwmp::runtime::max_message_size();
        cwmp::http::ChunkedLimits limits;
        limits.max_body = limit > f.body_offset + kHeadRoom ? limit - f.body_offset - kHeadRoom : 0;
        s.chunked = std::make_unique<cwmp::session::ChunkedBody>(limits);
        const std::string_view text = s.rbuf->text();
        (void)s.chunked->decoder.feed(text.substr(f.body_offset), s.chunked->body);
        s.rbuf->get_data()[f.body_offset] = '\0';  // the head stays
    }
    switch (s.chunked->decoder.status()) {
    case cwmp::http::ChunkedStatus::NeedMore:
        return http_result::DATA_NOT_FULL;
    case cwmp::http::ChunkedStatus::Malformed:
    case cwmp::http::ChunkedStatus::TooLarge:
        CPE_LOG(kLog, 1, "Unreadable chunked body from the ACS (%s after %zu bytes)\n",
                cwmp::http::to_string(s.chunked->decoder.status()), s.chunked->decoder.body_size());
        s.chunked.reset();
        return http_result::PARSER_ERROR;
    case cwmp::http::ChunkedStatus::Done:
        break;
    }
    // The message as if it had come whole: the head with its length, then
    // the body.
    const std::string head = cwmp::session::head_for_decoded_body(s.rbuf->text(), s.chunked->body.size());
    const std::string& body = s.chunked->body;
    if (!s.rbuf->reserve(head.size() + body.size() + 1)) {
        s.chunked.reset();
        return http_result::PARSER_ERROR;
    }
    auto data = s.rbuf->get_data();
    std::memcpy(data.data(), head.data(), head.size());
    std::memcpy(data.data() + head.size(), body.data(), body.size());
    data[head.size() + body.size()] = '\0';
    s.chunked.reset();
    return std::nullopt;
}

// Whether the agent may send its owed requests now: there are some, the ACS
// accepted the Inform and did not hold them back.
bool may_send_requests(int req_num) { return req_num > 0 && hold_req_val == 0 && inform_flag == 1; }

Step end_with(Session& s, Ending ending) {
    s.ending = ending;
    return Step::End;
}

// The step after a complete message, by its parse result.
Step after_message(Session& s, int result, const std::string& redirect, bool temporary) {
    if (result != to_int(http_result::STATUS_NEED_AUTH)) s.challenges = 0;
    switch (static_cast<http_result>(result)) {
    case http_result::STATUS_OK:
        return Step::Dispatch;
    case http_result::STATUS_NEED_AUTH:
        CPE_LOG(kLog, 4, "NEED AUTH have_cookie_flag=%d\n", cwmp::session::cookie_header_seen());
        release(s.rbuf);
        if (++s.challenges >= cwmp::session::kMaxChallenges) {
            // Wrong credentials, or an ACS that never accepts any: stop
            // answering on this connection, as if the ACS had closed it.
            CPE_LOG(kLog, 1, "Authentication with the ACS failed: %d challenges in a row, session ended\n",
                    s.challenges);
            return end_with(s, Ending::Retry);
        }
        return Step::SendInform;
    case http_result::STATUS_NEED_REDIRECTD:
        release(s.rbuf);
        if (redirect.empty()) return end_with(s, Ending::Quiet);
        if (g_redirects.fetch_add(1) + 1 > cwmp::session::kMaxRedirects) {
            CPE_LOG(kLog, 1, "Redirected more than %d times in one session attempt, not followed: %s\n",
                    cwmp::session::kMaxRedirects, redirect.c_str());
            return end_with(s, Ending::Retry);
        }
        if (temporary)
            follow_temporary_redirect(redirect);
        else
            record_redirect(redirect);
        return end_with(s, Ending::Redirect);
    case http_result::STATUS_NO_CONTENT: {
        const bool closing = cwmp::session::announces_close(s.rbuf->text()) || s.closed_by_peer();
        release(s.rbuf);
        CPE_LOG(kLog, 4, "Release buf successful\n");
        const int req_num = cwmp::state::count_sendable_requests();
        if (!closing && may_send_requests(req_num)) {
            CPE_LOG(kLog, 4, "handle_hold_req begins\n");
            s.req_num = req_num;
            return Step::SendRequests;
        }
        if (!closing && empty_post_sent == 0) return Step::EmptyPost;
        // The ACS has nothing more to say (or closes the connection after
        // its 204): the session ended normally.
        return end_with(s, Ending::Normal);
    }
    default:
        if (result == to_int(http_result::PARSER_ERROR))
            CPE_LOG(kLog, 4, "HTTP PARSER ERROR\n");
        else
            CPE_LOG(kLog, 4, "HTTP result %d\n", result);
        release(s.rbuf);
        return end_with(s, Ending::Retry);
    }
}

// --- the steps ----------------------------------------------------------

Step step_send_inform(Session& s) {
    if (send_inform(s)) {
        CPE_LOG(kLog, 1, "Trigger Inform Failed\n");
        return end_with(s, Ending::Retry);
    }
    SEM_SEND.post();
    return Step::AwaitMessage;
}

Step step_await_message(Session& s) {
    CPE_LOG(kLog, 4, "WAITTING SEM_RECV ........\n");
    SEM_RECV.wait();
    CPE_LOG(kLog, 4, "GET SEM_RECV Successful\n");
    std::unique_ptr<qbuf_node> buf = recv_qbuf_list.get_buf();
    if (!buf) {
        CPE_LOG(kLog, 1, "Recv buffer is NULL\n");
        return end_with(s, Ending::Quiet);
    }
    if (buf->text().empty()) {
        // The connection was closed, or the receive failed or timed out.
        release(buf);
        if (s.after_final_post && s.closed_by_peer()) {
            CPE_LOG(kLog, 4, "The ACS closed the connection after its last 204\n");
            return end_with(s, Ending::Normal);
        }
        CPE_LOG(kLog, 4, "Need to retry\n");
        return end_with(s, Ending::Retry);
    }
    s.after_final_post = false;
    if (!take_piece(s, std::move(buf))) {
        CPE_LOG(kLog, 1, "The message of the ACS goes beyond the limit of %zu bytes\n",
                cwmp::runtime::max_message_size());
        CPE_LOG(kLog, 1, "HTTP PARSER ERROR\n");
        return end_with(s, Ending::Retry);
    }
    if (const auto body = frame_body(s)) {
        s.last = to_int(*body);
        if (*body == http_result::DATA_NOT_FULL) {
            CPE_LOG(kLog, 4, "Data is not full\n");
            return Step::AwaitMessage;
        }
        CPE_LOG(kLog, 4, "HTTP PARSER ERROR\n");
        release(s.rbuf);
        return end_with(s, Ending::Retry);
    }
    CPE_LOG(kLog, 4, "Start Parse http header\n");
    std::string redirect;
    bool temporary = false;
    const int result = parse_http_header(s.rbuf->text(), &redirect, &temporary);
    s.last = result;
    if (result == to_int(http_result::DATA_NOT_FULL)) {
        CPE_LOG(kLog, 4, "Data is not full\n");
        return Step::AwaitMessage;
    }
    note_size(s.rbuf->text().size());
    // What goes next takes a new connection when the ACS said it closes
    // this one (or does close it).
    s.answered_on_link = true;
    s.link_closing = cwmp::session::announces_close(s.rbuf->text());
    // Logged once per whole message, so that masking sees it whole.
    if (kLog.enabled(4)) {
        const std::string masked = cwmp::session::mask_secrets(s.rbuf->text());
        CPE_LOG(kLog, 4, "Recv Data : %s\n", masked.c_str());
    }
    return after_message(s, result, redirect, temporary);
}

// An HTTP 200 message of the ACS (source name handle_head_method): parse,
// dispatch every envelope, build the answers.
Step handle_head_method(Session& s) {
    if (get_head_method(s.rbuf->text()) == -1) {
        CPE_LOG(kLog, 1, "get_head_method: can't get memory avliable\n");
        release(s.rbuf);
        // An unreadable answer fails the session like a bad status does.
        return end_with(s, Ending::Retry);
    }
    release(s.rbuf);
    CPE_LOG(kLog, 4, "Release buf successful\n");

    const auto& table = envelope_table.p;
    if (table[0].method == nullptr) {
        // No CWMP message at all (an error page, an envelope without a
        // method): as unreadable as a broken one.
        CPE_LOG(kLog, 1, "Process method error\n");
        cwmp::rpc::drop_xmltop();
        return end_with(s, Ending::Retry);
    }
    bool new_document = true;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (new_document) {
            if (gen_xml_header() == nullptr) {
                cwmp::rpc::drop_xmltop();
                return end_with(s, Ending::Quiet);
            }
            cpe_env_num = 0;
            new_document = false;
        }
        CPE_LOG(kLog, 4, "Procrss soap head\n");
        process_soap_head(table[i].head);
        CPE_LOG(kLog, 4, "Process method\n");
        if (process_method(table[i].method) == -1) {
            CPE_LOG(kLog, 1, "Process method error\n");
            CPE_LOG(kLog, 4, "Now delete the xmltop\n");
            cwmp::rpc::drop_xmltop();
            return end_with(s, Ending::Quiet);
        }
        const bool last = i + 1 == table.size() ||
                          (table[i + 1].head == nullptr && table[i + 1].method == nullptr);
        if (last) break;
        if (cpe_env_num >= ACS_MAX_ENVELOPES) {
            if (const auto failed = queue_message(s, false)) {
                cwmp::rpc::drop_xmltop();
                return end_with(s, *failed);
            }
            SEM_SEND.post();
            new_document = true;
        }
    }
    CPE_LOG(kLog, 4, "Process data package end, NOW start check cpe request list\n");
    const int req_num = cwmp::state::count_sendable_requests();
    Step next = Step::SendAnswer;
    if (may_send_requests(req_num)) {
        CPE_LOG(kLog, 4, "handle_hold_req begins\n");
        s.req_num = req_num;
        next = Step::SendRequests;
    }
    cwmp::rpc::drop_xmltop();
    hold_req_val = 0;  // it held back the answer to its own message only
    return next;
}

Step step_send_answer(Session& s) {
    if (const auto failed = queue_message(s, false)) return end_with(s, *failed);
    SEM_SEND.post();
    CPE_LOG(kLog, 4, "Post SEM_SEND to send thread\n");
    return Step::AwaitMessage;
}

// Sends the requests the agent owes the ACS (source name handle_hold_req),
// as many per message as the ACS allows; the first joins the answers built
// for the current message, if any. One message, then its answer is awaited:
// the rest go after it (two answers arriving in one read would otherwise
// have the second taken for the end of the first), as HTTP without
// pipelining has it.
Step handle_hold_req(Session& s) {
    int req_num = s.req_num;
    if (req_num > 0) {
        if (cpe_env_num == 0) {
            if (gen_xml_header() == nullptr) {
                CPE_LOG(kLog, 1, "Generate xml root failed\n");
                return end_with(s, Ending::Quiet);
            }
            CPE_LOG(kLog, 4, "Generate xml header successs \n");
        }
        while (cpe_env_num < ACS_MAX_ENVELOPES && req_num > 0) {
            cpe_req_node* node = cwmp::state::next_sendable_request();
            if (node == nullptr || insert_request(*node) != 0) {
                CPE_LOG(kLog, 1, "Insert request to xml failed\n");
                return end_with(s, Ending::Quiet);
            }
            CPE_LOG(kLog, 4, "Insert request to xml successful\n");
            ++cpe_env_num;
            --req_num;
        }
        if (const auto failed = queue_message(s, false)) return end_with(s, *failed);
        SEM_SEND.post();
        CPE_LOG(kLog, 4, "Post SEM_SEND to send thread\n");
    }
    s.req_num = 0;
    return Step::AwaitMessage;
}

Step step_empty_post(Session& s) {
    if (const auto failed = queue_message(s, true)) return end_with(s, *failed);
    SEM_SEND.post();
    empty_post_sent = 1;
    s.after_final_post = true;
    return Step::AwaitMessage;
}

void step_end(Session& s) {
    if (s.ending != Ending::Redirect) g_redirects = 0;
    if (s.ending == Ending::Retry) (void)post_retry();
    if (s.ending == Ending::Normal) {
        auth_status = 0;
        cwmp::session::end_session_cookies();
        empty_post_sent = 0;
    }
    if (s.rbuf && s.last == to_int(http_result::DATA_NOT_FULL)) {
        // Never logged whole: masking needs the whole message.
        CPE_LOG(kLog, 4, "Recv Data (incomplete, %zu bytes)\n", s.rbuf->text().size());
    }
    release(s.rbuf);
    handle_termination();
}

}  // namespace

namespace {

// The POST for a document already serialised (wire: nullopt when it could
// not be; has_envelope false: nothing to answer) into buf.
int write_post(std::span<char> buf, bool has_envelope, std::optional<std::string> wire) {
    const std::uint32_t nc_before = nonce_count;
    int hlen = gen_http_header(buf, wire ? std::string_view(*wire) : std::string_view());
    if (hlen < 0) {
        cwmp::rpc::drop_xmlroot();
        return -1;
    }
    auto room = [&] { return buf.size() - static_cast<std::size_t>(hlen) - 1; };
    if (has_envelope && (!wire || wire->size() > room())) {
        CPE_LOG(kLog, 1, "xmlsize = %d, httpheadsize= %d,max_data_len = %d\n",
                wire ? static_cast<int>(std::min<std::size_t>(wire->size(), INT_MAX)) : -1, hlen,
                static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX)));
        const int code = wire ? cwmp::rpc::fault::ResourcesExceeded : cwmp::rpc::fault::RequestDenied;
        cwmp::rpc::drop_xmlroot();
        wire.reset();
        if (gen_xml_header() != nullptr && gen_method_fault(xmlroot.get(), "", code) != nullptr)
            wire = cwmp::rpc::serialise_xmlroot();
        if (!wire) {
            cwmp::rpc::drop_xmlroot();
            return -1;
        }
        // The header again, for the body that goes out instead, with the
        // same nonce count: the first header is never sent.
        nonce_count = nc_before;
        hlen = gen_http_header(buf, *wire);
        if (hlen < 0 || wire->size() > room()) {
            cwmp::rpc::drop_xmlroot();
            return -1;
        }
    }
    if (kLog.enabled(4)) {
        const std::string masked =
            cwmp::session::mask_secrets(std::string_view(buf.data(), static_cast<std::size_t>(hlen)));
        CPE_LOG(kLog, 4, "httpheadsize=%d, sendbuf=%s\n", hlen, masked.c_str());
    }
    const std::size_t body_len = has_envelope ? wire->size() : 0;
    // The length goes into the header before the body follows it, so that
    // the body is not moved (the header shrinks by the blanks it fills).
    buf[static_cast<std::size_t>(hlen)] = '\0';
    if (revise_http_cnt_len(buf.first(static_cast<std::size_t>(hlen) + 1), body_len) != 0) {
        cwmp::rpc::drop_xmlroot();
        return -1;
    }
    const std::size_t head = std::strlen(buf.data());
    if (has_envelope) std::memcpy(buf.data() + head, wire->data(), body_len);
    buf[head + body_len] = '\0';
    cwmp::rpc::drop_xmlroot();
    const std::size_t total = head + body_len;
    return total > INT_MAX ? -1 : static_cast<int>(total);
}

}  // namespace

int save_to_sendbuf(std::span<char> buf) {
    // The body comes first: a Digest answer with qop "auth-int" covers it.
    const bool has_envelope = cwmp::rpc::xmlroot_has_envelope();
    std::optional<std::string> wire;
    if (has_envelope) wire = cwmp::rpc::serialise_xmlroot();
    return write_post(buf, has_envelope, std::move(wire));
}

int save_to_sendbuf(qbuf_node& buf) {
    const bool has_envelope = cwmp::rpc::xmlroot_has_envelope();
    std::optional<std::string> wire;
    if (has_envelope) wire = cwmp::rpc::serialise_xmlroot();
    // A request of any size up to the limit: the buffer grows for the body
    // and the room its head may need; beyond the limit (or without the
    // memory) the answer becomes the 9004 fault.
    const std::size_t limit = cwmp::runtime::max_message_size();
    if (wire && wire->size() < limit && wire->size() + kHeadRoom > buf.capacity()) {
        const std::size_t want = std::min(limit, wire->size() + kHeadRoom);
        if (!buf.reserve(want)) CPE_LOG(kLog, 1, "No memory for a request of %zu bytes\n", want);
    }
    const auto area = buf.get_data();
    return write_post(area.first(std::min(area.size(), limit)), has_envelope, std::move(wire));
}

namespace cwmp::session {

const char* step_name(Step step) {
    switch (step) {
    case Step::SendInform: return "SendInform";
    case Step::AwaitMessage: return "AwaitMessage";
    case Step::Dispatch: return "Dispatch";
    case Step::SendAnswer: return "SendAnswer";
    case Step::SendRequests: return "SendRequests";
    case Step::EmptyPost: return "EmptyPost";
    case Step::End: return "End";
    }
    return "?";
}

void set_end_of_session_work(std::function<void()> work) { end_of_session_work() = std::move(work); }

bool take_big_message_mark() { return g_big_message.exchange(false); }

void begin_session(Session& s) {
    s = Session{};
    s.closed_by_peer = [] { return peer_closed(); };
    s.reconnect = [] { return reconnect_transport(); };
    ACS_MAX_ENVELOPES = 1;
    cpe_env_num = 0;
    inform_flag = 0;
    hold_req_val = 0;
    reset_nonce_count();
    begin_session_cookies();
    cwmp::state::clear_in_flight();
    // The Inform goes out in the first version; the ACS's messages choose
    // the version of everything after it.
    cwmp::rpc::set_cwmp_version(0);
}

bool run_step(Session& s) {
    Step next = Step::End;
    switch (s.step) {
    case Step::SendInform: next = step_send_inform(s); break;
    case Step::AwaitMessage: next = step_await_message(s); break;
    case Step::Dispatch: next = handle_head_method(s); break;
    case Step::SendAnswer: next = step_send_answer(s); break;
    case Step::SendRequests: next = handle_hold_req(s); break;
    case Step::EmptyPost: next = step_empty_post(s); break;
    case Step::End: step_end(s); return false;
    }
    if (next != s.step) CPE_LOG(kLog, 4, "Session step %s -> %s\n", step_name(s.step), step_name(next));
    s.step = next;
    return true;
}

void handle_recv_data() {
    Session s;
    begin_session(s);
    CPE_LOG(kLog, 4, "Send Inform \n");
    try {
        while (run_step(s)) {
        }
        return;
    } catch (const std::exception& e) {
        CPE_LOG(kLog, 1, "Handler thread failed: %s\n", e.what());
    } catch (...) {
        CPE_LOG(kLog, 1, "Handler thread failed\n");
    }
    // A step failed unexpectedly: end the session as a failed one, so that
    // the transport gives the session token back.
    if (s.step == Step::End) return;  // the end itself failed: nothing sane is left to do
    s.ending = Ending::Retry;
    s.step = Step::End;
    try {
        (void)run_step(s);
    } catch (...) {
        CPE_LOG(kLog, 1, "Handler thread failed while ending the session\n");
    }
}

}  // namespace cwmp::session

int init_handler() {
    try {
        cwmp::run_detached([] {
            try {
                cwmp::session::handle_recv_data();
            } catch (...) {
                // handle_recv_data stops everything itself; nothing may leave the thread.
            }
        });
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::resource_unavailable_try_again)
            CPE_LOG(kLog, 1, "pthread_create(p_handler) failed, show cause: ? too much thread numbers.\n");
        else if (e.code() == std::errc::invalid_argument)
            CPE_LOG(kLog, 1, "pthread_create(p_handler) failed, show cause: ? thread id illegality.\n");
        else
            CPE_LOG(kLog, 1, "pthread_create(p_handler) failed, show cause: ? unknown.\n");
        // The transport is up: let it end and give the token back.
        (void)post_retry();
        cwmp::session::stop_transport();
        SEM_SEND.post();
        SEM_HANDLER_ABORT.post();
        return -1;
    }
    CPE_LOG(kLog, 4, "Init handler successful\n");
    return 0;
}
