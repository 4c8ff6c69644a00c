#include "session/handler.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/sys.h"
#include "base/text.h"
#include "rpc/inform.h"
#include "rpc/soap_fault.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "runtime/store.h"
#include "session/auth.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/httpgen.h"
#include "session/httparser.h"
#include "session/qbuf.h"
#include "session/transport.h"

int empty_post_sent = 0;

namespace {

constexpr cwmp::LogSite kLog{8, "handler.c"};
constexpr std::size_t kMaxText = 319999;

std::function<void()>& end_of_session_work() {
    static std::function<void()> work;
    return work;
}

// Ends the session: deferred tasks, buffers back, wait for the last send,
// then the transport threads stop and release the connection.
void handle_termination() {
    CPE_LOG(kLog, 4, "Start exec task\n");
    if (auto& work = end_of_session_work()) work();
    CPE_LOG(kLog, 4, "Exec task successful\n");
    while (recv_qbuf_list.node_move(empty_qbuf_list) == 0) {
    }
    buf_queue_display(empty_qbuf_list);
    buf_queue_display(send_qbuf_list);
    buf_queue_display(recv_qbuf_list);
    cwmp::session::wait_sends_done();
    cwmp::session::stop_transport();
    CPE_LOG(kLog, 4, "Post signal SIG_ABORT to p_send p_recv\n");
    cwmp::rpc::drop_xmlroot();
    cwmp::rpc::drop_xmltop();
    SEM_SEND.post();
    SEM_HANDLER_ABORT.post();
    CPE_LOG(kLog, 4, "Handler thread will closed\n");
}

void release(std::unique_ptr<qbuf_node>& buf) {
    if (buf) empty_qbuf_list.append_buf(std::move(buf));
}

// A free buffer, trying three times.
std::unique_ptr<qbuf_node> take_free_buffer() {
    for (int i = 0; i < 3; ++i) {
        if (auto b = empty_qbuf_list.get_buf()) {
            CPE_LOG(kLog, 4, "Get empty buf successful\n");
            return b;
        }
        CPE_LOG(kLog, 1, "empty buffer is NULL\n");
        std::this_thread::sleep_for(std::chrono::microseconds{30});
    }
    return nullptr;
}

enum class Queued { Ok, NoBuffer, FillFailed };

// save_send_data / save_empty_post: fills a free buffer and puts it on the
// send queue (SEM_SEND is posted by the caller).
Queued queue_message(bool empty_post) {
    std::unique_ptr<qbuf_node> buf = take_free_buffer();
    if (!buf) {
        cwmp::rpc::drop_xmlroot();
        CPE_LOG(kLog, 1, "Can't get empty buffer\n");
        return Queued::NoBuffer;
    }
    const int len = empty_post ? gen_http_header_empty(buf->get_data()) : save_to_sendbuf(buf->get_data());
    cpe_env_num = 0;
    if (len < 0) {
        CPE_LOG(kLog, 1, "savd send data error\n");
        release(buf);
        return Queued::FillFailed;
    }
    cwmp::session::note_message_queued();
    send_qbuf_list.append_buf(std::move(buf));
    CPE_LOG(kLog, 4, "Insert send_qbuf successful \n");
    return Queued::Ok;
}

bool send_inform() {
    if (gen_xml_header() == nullptr) return false;
    if (init_inform() != 0) return false;
    return queue_message(false) == Queued::Ok;
}

// Whether a response says the ACS closes the connection after it.
bool announces_close(std::string_view response) {
    const std::string_view head = response.substr(0, response.find("\r\n\r\n"));
    std::size_t pos = 0;
    while ((pos = head.find('\n', pos)) != std::string_view::npos) {
        std::string_view line = head.substr(++pos);
        line = line.substr(0, line.find('\n'));
        if (cwmp::text::istarts_with(line, "connection:") && cwmp::text::icontains(line, "close")) return true;
    }
    return false;
}

// The ACS moved: later sessions go to the new URL, the next one at once.
void record_redirect(const std::string& url) {
    agent_conf_record conf{};
    if (get_agent_conf(&conf) == 0) {
        cwmp::text::copy(conf.acs_url, url);
        (void)set_agent_conf(&conf);
    }
    {
        cwmp::runtime::Store store;
        store.write_text(0x300005, url, 0);
    }
    (void)add_event("6 CONNECTION REQUEST", "");
    SEM_INFORM.post();
}

// Sends the requests the agent owes the ACS, as many per message as the ACS
// allows; false when the session has to end.
bool handle_hold_req(int req_num) {
    while (req_num > 0) {
        if (cpe_env_num == 0) {
            if (gen_xml_header() == nullptr) {
                CPE_LOG(kLog, 1, "Generate xml root failed\n");
                return false;
            }
            CPE_LOG(kLog, 4, "Generate xml header successs \n");
        }
        while (cpe_env_num < ACS_MAX_ENVELOPES && req_num > 0) {
            cpe_req_node* node = cwmp::session::next_sendable_request();
            if (node == nullptr || insert_request(*node) != 0) {
                CPE_LOG(kLog, 1, "Insert request to xml failed\n");
                return false;
            }
            CPE_LOG(kLog, 4, "Insert request to xml successful\n");
            ++cpe_env_num;
            --req_num;
        }
        if (queue_message(false) != Queued::Ok) return false;
        SEM_SEND.post();
        CPE_LOG(kLog, 4, "Post SEM_SEND to send thread\n");
    }
    return true;
}

// After a message is answered: the owed requests if the ACS lets the agent
// speak, else what was built (possibly an empty POST).
bool answer_or_send_requests() {
    const int req_num = cwmp::session::count_sendable_requests();
    if (req_num > 0 && hold_req_val == 0 && inform_flag == 1) {
        CPE_LOG(kLog, 4, "handle_hold_req begins\n");
        return handle_hold_req(req_num);
    }
    if (queue_message(false) != Queued::Ok) return false;
    SEM_SEND.post();
    CPE_LOG(kLog, 4, "Post SEM_SEND to send thread\n");
    return true;
}

// An HTTP 200 message of the ACS: parse, dispatch every envelope, answer.
// False when the session has to end.
bool handle_head_method(std::unique_ptr<qbuf_node>& rbuf) {
    std::string text(rbuf->text());
    // An empty parameter name asks for the whole tree.
    if (text.find("GetParameterValues") != std::string::npos) {
        const auto pos = text.find("<string></string>");
        if (pos != std::string::npos) text.insert(pos + 8, "InternetGatewayDevice.");
    }
    if (get_head_method(text) == -1) {
        CPE_LOG(kLog, 1, "get_head_method: can't get memory avliable");
        release(rbuf);
        // An unreadable answer fails the session like a bad status does.
        (void)post_retry();
        return false;
    }
    release(rbuf);
    CPE_LOG(kLog, 4, "Release buf successful\n");

    const auto& table = envelope_table.p;
    if (table[0].method == nullptr) {
        // No CWMP message at all (an error page, an envelope without a
        // method): as unreadable as a broken one.
        CPE_LOG(kLog, 1, "Process method error\n");
        cwmp::rpc::drop_xmltop();
        (void)post_retry();
        return false;
    }
    bool new_document = true;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (new_document) {
            if (gen_xml_header() == nullptr) {
                cwmp::rpc::drop_xmltop();
                return false;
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
            return false;
        }
        const bool last = i + 1 == table.size() ||
                          (table[i + 1].head == nullptr && table[i + 1].method == nullptr);
        if (last) {
            CPE_LOG(kLog, 4, "Process data package end, NOW start check cpe request list\n");
            const bool ok = answer_or_send_requests();
            cwmp::rpc::drop_xmltop();
            hold_req_val = 0;
            return ok;
        }
        if (cpe_env_num >= ACS_MAX_ENVELOPES) {
            if (queue_message(false) != Queued::Ok) {
                cwmp::rpc::drop_xmltop();
                return false;
            }
            SEM_SEND.post();
            new_document = true;
        }
    }
    cwmp::rpc::drop_xmltop();
    return true;
}

// Appends the continuation of a split message; false when it cannot fit.
bool join(qbuf_node& into, std::string_view more) {
    const std::size_t have = into.text().size();
    if (have + more.size() > kMaxText) return false;
    auto data = into.get_data();
    std::memcpy(data.data() + have, more.data(), more.size());
    data[have + more.size()] = '\0';
    return true;
}

}  // namespace

int save_to_sendbuf(std::span<char> buf) {
    // The body comes first: a Digest answer with qop "auth-int" covers it.
    const bool has_envelope = cwmp::rpc::xmlroot_has_envelope();
    std::optional<std::string> wire;
    if (has_envelope) wire = cwmp::rpc::serialise_xmlroot();
    const std::uint32_t nc_before = nonce_count;
    int hlen = gen_http_header(buf, wire ? std::string_view(*wire) : std::string_view());
    if (hlen < 0) {
        cwmp::rpc::drop_xmlroot();
        return -1;
    }
    auto room = [&] { return buf.size() - static_cast<std::size_t>(hlen) - 1; };
    if (has_envelope && (!wire || wire->size() > room())) {
        CPE_LOG(kLog, 1, "xmlsize = %d, httpheadsize= %d,max_data_len = %d\n",
                wire ? static_cast<int>(wire->size()) : -1, hlen, 320000);
        const int code = wire ? 9004 : 9001;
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
    std::size_t body_len = 0;
    if (has_envelope) {
        std::memcpy(buf.data() + hlen, wire->data(), wire->size());
        body_len = wire->size();
    }
    buf[static_cast<std::size_t>(hlen) + body_len] = '\0';
    cwmp::rpc::drop_xmlroot();
    if (revise_http_cnt_len(buf, body_len) != 0) return -1;
    return static_cast<int>(std::strlen(buf.data()));
}

namespace cwmp::session {

void set_end_of_session_work(std::function<void()> work) { end_of_session_work() = std::move(work); }

void handle_recv_data() {
    ACS_MAX_ENVELOPES = 1;
    cpe_env_num = 0;
    inform_flag = 0;
    hold_req_val = 0;
    reset_nonce_count();
    have_cookie_flag = 0;
    reset_session_cookies();
    clear_in_flight();
    CPE_LOG(kLog, 4, "Send Inform \n");
    if (!send_inform()) {
        CPE_LOG(kLog, 1, "Trigger Inform Failed\n");
        (void)post_retry();
        handle_termination();
        return;
    }
    SEM_SEND.post();

    int last = 10;  // no previous message
    std::unique_ptr<qbuf_node> rbuf;
    for (;;) {
        CPE_LOG(kLog, 4, "WAITTING SEM_RECV ........\n");
        SEM_RECV.wait();
        CPE_LOG(kLog, 4, "GET SEM_RECV Successful\n");
        std::unique_ptr<qbuf_node> buf = recv_qbuf_list.get_buf();
        if (!buf) {
            CPE_LOG(kLog, 1, "Recv buffer is NULL\n");
            release(rbuf);
            handle_termination();
            return;
        }
        if (buf->text().empty()) {
            CPE_LOG(kLog, 4, "Need to retry\n");
            release(buf);
            release(rbuf);
            (void)post_retry();
            handle_termination();
            return;
        }
        if (last == to_int(http_result::DATA_NOT_FULL) && rbuf) {
            const bool joined = join(*rbuf, buf->text());
            release(buf);
            if (!joined) {
                CPE_LOG(kLog, 1, "HTTP PARSER ERROR\n");
                release(rbuf);
                (void)post_retry();
                handle_termination();
                return;
            }
        } else {
            release(rbuf);
            rbuf = std::move(buf);
        }
        CPE_LOG(kLog, 4, "Start Parse http header\n");
        std::string redirect;
        const int result = parse_http_header(rbuf->text(), &redirect);
        last = result;
        if (kLog.enabled(4)) {
            // Secrets are masked by what the whole message means, so a
            // message is logged once it is complete; a piece could end
            // between a Name and its Value, or inside a secret.
            if (result == to_int(http_result::DATA_NOT_FULL)) {
                CPE_LOG(kLog, 4, "Recv Data : incomplete message of %zu bytes so far\n", rbuf->text().size());
            } else {
                const std::string masked = mask_secrets(rbuf->text());
                CPE_LOG(kLog, 4, "Recv Data : %s\n", masked.c_str());
            }
        }
        switch (static_cast<http_result>(result)) {
        case http_result::STATUS_OK:
            if (!handle_head_method(rbuf)) {
                handle_termination();
                return;
            }
            break;
        case http_result::STATUS_NEED_AUTH:
            CPE_LOG(kLog, 4, "NEED AUTH have_cookie_flag=%d\n", have_cookie_flag);
            release(rbuf);
            (void)send_inform();
            SEM_SEND.post();
            break;
        case http_result::STATUS_NEED_REDIRECTD:
            release(rbuf);
            if (!redirect.empty()) record_redirect(redirect);
            handle_termination();
            return;
        case http_result::STATUS_NO_CONTENT: {
            const bool closing = announces_close(rbuf->text()) || peer_closed();
            release(rbuf);
            CPE_LOG(kLog, 4, "Release buf successful\n");
            const int req_num = count_sendable_requests();
            if (!closing && req_num > 0 && hold_req_val == 0 && inform_flag == 1) {
                CPE_LOG(kLog, 4, "handle_hold_req begins\n");
                if (!handle_hold_req(req_num)) {
                    handle_termination();
                    return;
                }
            } else if (!closing && empty_post_sent == 0) {
                if (queue_message(true) != Queued::Ok) {
                    handle_termination();
                    return;
                }
                SEM_SEND.post();
                empty_post_sent = 1;
            } else {
                // The ACS has nothing more to say (or closes the connection
                // after its 204): the session ended normally.
                auth_status = 0;
                have_cookie_flag = 0;
                tembrix_setcookie_flag = 0;
                empty_post_sent = 0;
                handle_termination();
                return;
            }
            break;
        }
        case http_result::DATA_NOT_FULL:
            CPE_LOG(kLog, 4, "Data is not full\n");
            break;
        default:
            if (result == to_int(http_result::PARSER_ERROR))
                CPE_LOG(kLog, 4, "HTTP PARSER ERROR\n");
            else
                CPE_LOG(kLog, 4, "HTTP result %d\n", result);
            release(rbuf);
            (void)post_retry();
            handle_termination();
            return;
        }
    }
}

}  // namespace cwmp::session

int init_handler() {
    try {
        std::thread([] {
            try {
                cwmp::session::handle_recv_data();
            } catch (const std::exception& e) {
                CPE_LOG(kLog, 1, "Handler thread failed: %s\n", e.what());
                (void)post_retry();
                handle_termination();
            }
        }).detach();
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
