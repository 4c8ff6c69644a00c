/*
 * Carries out the Upload method in two stages. When the request arrives, process_ul refuses it if
 * an upload is already queued, reads its arguments into a TR_upload, answers with Status 1 and
 * queues a "trf_upload" task. When the task walk reaches it, handle_upload runs dev_upload: the
 * device library fills the content for the file type, and the URL names the file server. The
 * content is POSTed once without credentials and, after a 401, once more with an answer to the
 * challenge, both within one deadline sized by the content. The outcome is then kept as a
 * TransferComplete record with a "7 TRANSFER COMPLETE" event, and a session is started.
 */
#include "transfer/upload.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "base/base64.h"
#include "base/sys.h"
#include "base/text.h"
#include "datamodel/dev_lib.h"
#include "rpc/answer.h"
#include "rpc/soap_fault.h"
#include "rpc/soapgen.h"
#include "rpc/transfercomplete.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/acs_url.h"
#include "session/auth.h"
#include "state/cpe_req_list.h"
#include "state/owed_transfers.h"
#include "state/event_list.h"
#include "transfer/download.h"
#include "transfer/file_auth.h"
#include "transfer/file_stream.h"
#include "transfer/http_file.h"
#include "transfer/transfer_args.h"

namespace {

namespace x = cwmp::xml;
namespace fault = cwmp::rpc::fault;
namespace http = cwmp::transfer::http;

constexpr cwmp::LogSite kLog{8, "upload.c"};

// The content buffer is one byte longer than this, so the content stays NUL-terminated.
constexpr std::size_t kContentSize = 10240;
// Room for one read of the server's answer; only its head (status and challenge) is used.
constexpr std::size_t kRecvSize = 13660;
// Seconds the send or the receive may take at most; seconds() also caps each by what is left of
// the deadline.
constexpr int kIoTimeout = 20;
using cwmp::transfer::kMaxFileType;
using cwmp::transfer::kMaxText;
using cwmp::transfer::set_field;

// The only FileType values dev_upload serves, each with its own device content function; any other
// is refused with InvalidArguments.
constexpr std::string_view kConfigType = "1 Vendor Configuration File";
constexpr std::string_view kLogType = "2 Vendor Log File";

using cwmp::transfer::clean_url;
using Server = cwmp::transfer::FileServer;

// The fault of a failed receive.
int recv_fault(int rc) {
    // A failed receive or a timeout (-1, -4) is the transfer's failure; -3 and any other code
    // count as internal.
    switch (rc) {
    case -1: CPE_LOG(kLog, 1, "Recv data from file server unsuccessfully!\n"); return fault::UploadFailure;
    case -4: CPE_LOG(kLog, 1, "Receive error (maybe timeout)!\n"); return fault::UploadFailure;
    case -3: CPE_LOG(kLog, 1, "FD_ISSET error!\n"); return fault::InternalError;
    default: return fault::InternalError;
    }
}

// Connects, sends and receives once. The answer's bytes, or the fault.
struct Answer {
    // 0 means bytes hold the answer; otherwise bytes stay empty.
    int fault = 0;
    std::string bytes;
};

// Each call opens its own stream, so the retry after a challenge runs on a new connection.
Answer post(const Server& s, const std::string& request, std::int64_t deadline) {
    auto stream = cwmp::transfer::open_file_stream(s.mode, s.host);
    if (!stream) {
        CPE_LOG(kLog, 1, "Socket error\n");
        return {fault::InternalError, {}};
    }
    if (!stream->connect(s.ip, s.port)) {
        CPE_LOG(kLog, 1, "Upload connect auth Unsuccessfully!\n");
        // A server whose certificate is refused failed to authenticate itself.
        return {stream->certificate_refused() ? fault::TransferAuthFailure : fault::InternalError, {}};
    }
    // Each step within its own limit and what is left of the whole upload's.
    auto seconds = [deadline] {
        // With the deadline 100 s away a step gets 20 s; with 7 s left it gets 7; past the
        // deadline it gets 0.
        return static_cast<int>(std::clamp<std::int64_t>(deadline - cwmp::sys::now(), 0, kIoTimeout));
    };
    int t = seconds();
    // Checked before the send and again before the receive, so neither starts once the deadline
    // has passed.
    if (t == 0) {
        CPE_LOG(kLog, 1, "The upload took longer than its time limit\n");
        return {fault::UploadFailure, {}};
    }
    if (stream->write(request, t) != 0) {
        CPE_LOG(kLog, 1, "Send unsuccessfully!\n");
        return {fault::InternalError, {}};
    }
    std::vector<char> buf(kRecvSize + 1, '\0');
    if ((t = seconds()) == 0) {
        CPE_LOG(kLog, 1, "The upload took longer than its time limit\n");
        return {fault::UploadFailure, {}};
    }
    const int n = stream->read(buf, t);
    // Only negative results become faults; a read of 0 bytes gives an empty answer.
    if (n < 0) return {recv_fault(n), {}};
    return {0, std::string(buf.data(), static_cast<std::size_t>(n))};
}

// Any 2xx counts, e.g. 204 succeeds and 301 does not.
bool success(int status) { return status >= 200 && status <= 299; }

// Written only at level 4; the password itself is never logged, only **** when it is set.
void log_arguments(const TR_upload& ul) {
    if (!kLog.enabled(4)) return;
    CPE_LOG(kLog, 4, "Upload: CommandKey=%s FileType=%s URL=%s Username=%s Password=%s DelaySeconds=%d\n",
            ul.command_key, ul.file_type, ul.url, ul.username, ul.password[0] != '\0' ? "****" : "",
            ul.delay_seconds);
}

}  // namespace

// Only memory exhaustion is turned into nullopt; other exceptions from the encoder propagate.
std::optional<std::string> base64en(std::string_view text) {
    try {
        return cwmp::crypto::base64_encode(text);
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "Unable allocate memory for base64!\n");
        return std::nullopt;
    }
}

// The name is first looked up in the loaded device library: an empty name or a missing symbol
// returns -1 before any call. The function gets all but the last byte, and that byte is set to NUL
// afterwards whatever it wrote.
int dev_upload_func(std::span<char> buffer, const char* func_name) {
    if (buffer.empty()) return -1;
    std::string why;
    if (func_name[0] == '\0' || handle.symbol(func_name, &why) == nullptr) {
        CPE_LOG(kLog, 1, "%s\n", why.empty() ? "no such device function" : why.c_str());
        return -1;
    }
    const int r = cwmp::datamodel::call_content_func(func_name, buffer.first(buffer.size() - 1));
    buffer.back() = '\0';
    if (r != 0) CPE_LOG(kLog, 1, "call vendor upload function fail!\n");
    return r;
}

int dev_upload(std::string_view file_type, std::string_view url, std::string_view user, std::string_view password) {
    std::vector<char> buffer(kContentSize + 1, '\0');
    if (file_type == kConfigType) {
        if (dev_upload_func(buffer, get_upfig) != 0) {
            CPE_LOG(kLog, 1, "Get device config file fail!\n");
            return fault::InternalError;
        }
    } else if (file_type == kLogType) {
        if (dev_upload_func(buffer, get_uplog) != 0) {
            CPE_LOG(kLog, 1, "Get device syslog fail!\n");
            return fault::InternalError;
        }
    } else {
        CPE_LOG(kLog, 1, "FileType is unvalid\n");
        return fault::InvalidArguments;
    }
    // The content stops at its first NUL byte, so it is at most 10240 characters.
    const std::string content(buffer.data());
    const auto server = cwmp::transfer::file_server_of(url);
    if (!server) {
        CPE_LOG(kLog, 1, "Get file server ip and name unsuccessfully\n");
        return fault::InternalError;
    }
    // One deadline for both POSTs: the retry after a challenge only gets the time the first
    // attempt left.
    const std::int64_t deadline = cwmp::sys::now() + cwmp::transfer::transfer_deadline_seconds(content.size());
    // No credentials before the server asks for them.
    Answer a = post(*server, http::post_request(server->path, server->host_field, {}, content), deadline);
    if (a.fault != 0) return a.fault;
    const int status = http::parse_head(a.bytes).status;
    // Any answer but 401 settles the upload at once: 2xx is success, anything else UploadFailure.
    if (status != 401) {
        if (success(status)) {
            CPE_LOG(kLog, 4, "Upload success and http code is %d!\n", status);
            return 0;
        }
        CPE_LOG(kLog, 1, "Upload file unsuccessfully\n.");
        return fault::UploadFailure;
    }
    // The Authorization line is built from the 401 answer, the method, the credentials and the
    // content; its fault ends the upload.
    const auto answer = cwmp::transfer::answer_challenge(a.bytes, *server, "POST", user, password, content);
    if (answer.fault != 0) return answer.fault;
    const std::string& line = answer.line;
    // The second and last attempt: a second 401 means the credentials were refused and yields
    // TransferAuthFailure, with no further retry.
    a = post(*server, http::post_retry(server->path, server->host_field, line, content), deadline);
    if (a.fault != 0) return a.fault;
    const int retry_status = http::parse_head(a.bytes).status;
    if (success(retry_status)) {
        CPE_LOG(kLog, 4, "Upload success and http code is %d!\n", retry_status);
        return 0;
    }
    if (retry_status == 401) {
        CPE_LOG(kLog, 1, "Digest authentication unsccessfully!\n");
        return fault::TransferAuthFailure;
    }
    CPE_LOG(kLog, 1, "Upload file unsuccessfully!\n");
    return fault::UploadFailure;
}

// Both times bracket the whole of dev_upload, fetching the content included, and are set even when
// it fails.
int trf_upload(const TR_upload& ul, std::int64_t& start_time, std::int64_t& complete_time) {
    start_time = cwmp::sys::now();
    const int r = dev_upload(cwmp::text::view(ul.file_type), cwmp::text::view(ul.url), cwmp::text::view(ul.username),
                             cwmp::text::view(ul.password));
    complete_time = cwmp::sys::now();
    return r;
}

// A task that holds anything but a TR_upload returns -1 with no TransferComplete. Otherwise the
// outcome, success or fault code, becomes the record.
int handle_upload(TR_task task) {
    const TR_upload* ul = std::get_if<TR_upload>(&task.func_param_struct);
    if (ul == nullptr) return -1;
    std::int64_t start = 0;
    std::int64_t complete = 0;
    const int r = trf_upload(*ul, start, complete);
    if (r != 0)
        CPE_LOG(kLog, 4, "Upload Unsuccessful\n");
    else
        CPE_LOG(kLog, 4, "upload Successful\n");
    auto record = std::make_unique<TR_tran_comp>(
        cwmp::rpc::transfer_outcome(cwmp::text::view(ul->command_key), r, start, complete));
    // A std::string gives add_event a NUL-terminated key.
    const std::string key(cwmp::text::view(ul->command_key));
    // Kept in the store until the ACS answers: a Download of the same session
    // reboots the device right after.
    if (cwmp::state::owe_transfer_complete(std::move(record)) != 0) return -1;
    // Record, then event, then SEM_INFORM wakes a session; a failure at either of the first two
    // returns -1 without waking it.
    if (add_event("7 TRANSFER COMPLETE", key.c_str()) != 0) return -1;
    SEM_INFORM.post();
    return 0;
}

// Status 1 with empty times: the transfer runs later as a task and reports through
// TransferComplete.
int gen_ul_resp(x::Node* response) {
    if (response == nullptr || !cwmp::rpc::add_number(response, "Status", 1) ||
        x::new_text_element(response, "StartTime", "") == nullptr ||
        x::new_text_element(response, "CompleteTime", "") == nullptr)
        return -1;
    return 0;
}

int get_ul_param(x::Node* method, TR_upload& ul) {
    // Reset so that any argument missing from the request stays empty or zero.
    ul = TR_upload{};
    const int r = cwmp::transfer::for_each_argument(method, [&](std::string_view name, std::string_view v) {
        bool ok = true;
        if (name == "CommandKey") {
            if (v.empty()) CPE_LOG(kLog, 4, "the CommandKey is empty!\n");
            cwmp::transfer::set_command_key(ul.command_key, v);
        } else if (name == "FileType" || name == "URL" || name == "DelaySeconds") {
            if (v.empty()) {
                // The arguments after it are not read.
                CPE_LOG(kLog, 1, "element child is NULL, fail!\n");
                return -1;
            }
            // A FileType over 64 characters is cut, never refused. A URL over 255 or rejected by
            // clean_url is refused. DelaySeconds is clamped to int32, e.g. 99999999999 becomes
            // 2147483647.
            if (name == "FileType") ok = set_field(ul.file_type, v, kMaxFileType, false);
            else if (name == "URL") ok = set_field(ul.url, v, kMaxText, true) && clean_url(v);
            else ul.delay_seconds = static_cast<std::int32_t>(std::clamp<long long>(cwmp::text::leading_int(v), INT32_MIN, INT32_MAX));
        } else if (name == "Username") {
            if (v.empty()) CPE_LOG(kLog, 4, "the username is empty!\n");
            ok = set_field(ul.username, v, kMaxText, true);
        } else if (name == "Password") {
            if (v.empty()) CPE_LOG(kLog, 4, "the password is empty!\n");
            ok = set_field(ul.password, v, kMaxText, true);
        }
        // An unknown argument name leaves ok true and is ignored.
        if (ok) return 0;
        const std::string shown(name);
        CPE_LOG(kLog, 1, "Upload argument %s refused\n", shown.c_str());
        return static_cast<int>(fault::InvalidArguments);
    });
    // A walk stopped by -1 (an empty FileType, URL or DelaySeconds) is reported as 0, keeping the
    // fields read before it; only a refused argument yields a fault code.
    return r == -1 ? 0 : r;
}

// The task is queued only after the response is built, so a failed response queues nothing; the
// upload runs later, when the task walk reaches it.
int process_ul(x::Node* method) {
    if (const auto refused = cwmp::transfer::refuse_if_queued(cwmp::state::TaskKind::Upload, "Upload"))
        return *refused;
    TR_upload ul;
    if (const int f = get_ul_param(method, ul); f != 0)
        return gen_method_fault(xmlroot.get(), "Upload", f) != nullptr ? 0 : -1;
    log_arguments(ul);
    if (gen_ul_resp(gen_soap_frame("UploadResponse")) != 0) {
        CPE_LOG(kLog, 1, "Generate upload response failure\n");
        return -1;
    }
    return add_task_list("trf_upload", ul) == 0 ? 0 : -1;
}
