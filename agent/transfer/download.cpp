#include "transfer/download.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "base/base64.h"
#include "base/chunked.h"
#include "base/store.h"
#include "base/sys.h"
#include "base/text.h"
#include "datamodel/dev_lib.h"
#include "rpc/answer.h"
#include "rpc/soap_fault.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "rpc/transfercomplete.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/acs_url.h"
#include "state/dl_conf.h"
#include "transfer/file_auth.h"
#include "transfer/file_stream.h"
#include "transfer/http_file.h"
#include "transfer/transfer_args.h"
#include "transfer/upload.h"

std::vector<char> imageptr;
int dl_len = 0;
int imagetype = 0;

namespace {

namespace x = cwmp::xml;
namespace fault = cwmp::rpc::fault;
namespace http = cwmp::transfer::http;

constexpr cwmp::LogSite kLog{8, "download.c"};

constexpr std::size_t kRecvChunk = 20480;
constexpr int kIoTimeout = 15;
constexpr std::uint32_t kAtOnceSize = 100;
constexpr std::uint32_t kAtOnceDelay = 10;
using cwmp::transfer::kMaxFileType;
using cwmp::transfer::kMaxText;
using cwmp::transfer::set_field;

void release_image() {
    imageptr = std::vector<char>();
    dl_len = 0;
}

using cwmp::transfer::clean_url;
using Server = cwmp::transfer::FileServer;

bool connect_to(const Server& s, std::unique_ptr<cwmp::transfer::FileStream>& stream) {
    stream = cwmp::transfer::open_file_stream(s.mode, s.host);
    return stream && stream->connect(s.ip, s.port);
}

// A server whose certificate is refused failed to authenticate itself.
int connect_fault(const std::unique_ptr<cwmp::transfer::FileStream>& stream) {
    return stream && stream->certificate_refused() ? fault::TransferAuthFailure : fault::InternalError;
}

enum class Exchange { Plain, Retry };

// The fault of a failed receive, by exchange.
int recv_fault(int rc, Exchange ex) {
    switch (rc) {
    case -1:
        CPE_LOG(kLog, 1, "Recv data from file server unsuccessfully\r\n");
        return ex == Exchange::Retry ? fault::InternalError : fault::DownloadFailure;
    case -4: CPE_LOG(kLog, 1, "Receive error (maybe timeout).\r\n"); return fault::DownloadFailure;
    case -3: CPE_LOG(kLog, 1, "FD_ISSET error!\r\n"); return fault::InternalError;
    default: return fault::InternalError;
    }
}

constexpr int kChallenged = 1;

// How one fetch goes: its overall deadline (agent clock) and whether a body
// whose end only the closing connection tells may stand as the whole file.
struct Fetch {
    std::int64_t deadline = 0;
    // A configuration file has no length of its own that the device's parse
    // function could check: its body must come with a length.
    bool needs_length = false;
};

// Seconds left for one read or write: the I/O limit, or what is left of the
// whole fetch when that is less; 0 when the fetch is out of time.
int io_seconds(const Fetch& f) {
    const std::int64_t left = f.deadline - cwmp::sys::now();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<std::int64_t>(left, kIoTimeout));
}

int out_of_time() {
    CPE_LOG(kLog, 1, "The download took longer than its time limit\n");
    release_image();
    return fault::DownloadFailure;
}

// One request and its answer. 0 with the body in imageptr; kChallenged with
// the first chunk in *challenge for a 401 to the plain request when
// credentials were given; else a fault code. The image is released on every
// failure.
int exchange(cwmp::transfer::FileStream& s, const std::string& request, Exchange ex, const TR_download& dl,
             const Fetch& f, std::string* challenge) {
    int t = io_seconds(f);
    if (t == 0) return out_of_time();
    if (s.write(request, t) != 0) {
        CPE_LOG(kLog, 1, "Send unsuccessfully\r\n");
        return fault::InternalError;
    }
    std::vector<char> buf(kRecvChunk + 1, '\0');
    if ((t = io_seconds(f)) == 0) return out_of_time();
    int n = s.read(buf, t);
    if (n <= 0) return n == 0 ? fault::DownloadFailure : recv_fault(n, ex);
    const std::string_view first(buf.data(), static_cast<std::size_t>(n));
    const http::ResponseHead head = http::parse_head(first);
    if (challenge != nullptr && head.status == 401) {
        challenge->assign(first);
        return kChallenged;
    }
    if (head.status != 200) {
        if (ex == Exchange::Retry && head.status == 401) {
            CPE_LOG(kLog, 1, "Digest authentication unsccessfully.\n");
            return fault::TransferAuthFailure;
        }
        CPE_LOG(kLog, 1, "Download file unsuccessfully\n.");
        return fault::DownloadFailure;
    }
    if (!head.body_offset) {
        CPE_LOG(kLog, 1, "Can't find the begining of data.\n");
        return fault::DownloadFailure;
    }
    if (head.coded || head.bad_length) {
        // The body would not be the file's bytes.
        CPE_LOG(kLog, 1, "The file server's body is not a plain file\n");
        return fault::DownloadFailure;
    }
    // A chunked body ends with its last chunk: it is as whole as one with a
    // length, for a configuration file too and over TLS without close_notify.
    if (!head.content_length && !head.chunked && f.needs_length) {
        CPE_LOG(kLog, 1, "The file server gives no length for a configuration file: refused\n");
        return fault::DownloadFailure;
    }
    try {
        imageptr.clear();
        imageptr.reserve(dl.file_size);
    } catch (const std::exception&) {
        CPE_LOG(kLog, 1, "Failed to allocate memory for the image. size required : [%d].\n",
                static_cast<int>(dl.file_size));
        release_image();
        return fault::InternalError;
    }
    // FileSize bounds the decoded file, checked as each chunk's size is read.
    std::optional<cwmp::http::ChunkedDecoder> decoder;
    if (head.chunked) {
        cwmp::http::ChunkedLimits limits;
        limits.max_body = dl.file_size;
        decoder.emplace(limits);
    }
    std::string decoded;
    std::string_view part = first.substr(*head.body_offset);
    for (;;) {
        if (decoder) {
            decoded.clear();
            const auto st = decoder->feed(part, decoded);
            imageptr.insert(imageptr.end(), decoded.begin(), decoded.end());
            if (st == cwmp::http::ChunkedStatus::Done) break;  // bytes after the body are not the file's
            if (st == cwmp::http::ChunkedStatus::TooLarge && decoder->body_over_limit()) {
                CPE_LOG(kLog, 1, "Failed on over size image\n");
                release_image();
                return fault::InternalError;
            }
            if (st != cwmp::http::ChunkedStatus::NeedMore) {
                CPE_LOG(kLog, 1, "Unreadable chunked body from the file server (%s after %zu bytes)\n",
                        cwmp::http::to_string(st), decoder->body_size());
                release_image();
                return fault::DownloadFailure;
            }
        } else {
            if (part.size() > dl.file_size - imageptr.size()) {
                CPE_LOG(kLog, 1, "Failed on over size image\n");
                release_image();
                return fault::InternalError;
            }
            imageptr.insert(imageptr.end(), part.begin(), part.end());
            // All that was announced has come: a server that keeps the
            // connection open after it is not waited for.
            if (head.content_length && imageptr.size() == *head.content_length) break;
        }
        if ((t = io_seconds(f)) == 0) return out_of_time();
        n = s.read(buf, t);
        if (n == 0) {
            if (decoder) {
                // The connection ended before the last chunk: a cut file.
                CPE_LOG(kLog, 1, "The file server's chunked body ended before its last chunk\n");
                release_image();
                return fault::DownloadFailure;
            }
            if (!head.content_length && !s.closed_cleanly()) {
                // Over TLS the end of a body without a length must be the
                // server's close_notify; a bare end may be a cut.
                CPE_LOG(kLog, 1, "The file server's connection ended without close_notify: the file may be cut\n");
                release_image();
                return fault::DownloadFailure;
            }
            break;
        }
        if (n < 0) {
            release_image();
            return recv_fault(n, ex);
        }
        part = std::string_view(buf.data(), static_cast<std::size_t>(n));
    }
    dl_len = static_cast<int>(imageptr.size());
    if (head.content_length && *head.content_length != imageptr.size()) {
        // The server closed before (or after) the length it announced: never
        // a part of a file on its way to flash.
        CPE_LOG(kLog, 1, "Download size %d differs from the announced %llu\n", dl_len,
                static_cast<unsigned long long>(*head.content_length));
        release_image();
        return fault::DownloadFailure;
    }
    return 0;
}

// FileType as the parse function's code, or nullopt.
std::optional<int> file_type_code(std::string_view t) {
    if (t == "1 Firmware Upgrade Image" || t == "1") return 0;
    if (t == "2 Web Content" || t == "2") return 1;
    if (t == "3 Vendor Configuration File" || t == "3") return 2;
    return std::nullopt;
}

bool function_exists(const char* name) {
    std::string why;
    if (name[0] != '\0' && handle.symbol(name, &why) != nullptr) return true;
    CPE_LOG(kLog, 1, "%s\n", why.empty() ? "no such device function" : why.c_str());
    return false;
}

// The arguments as debug output shows them: never the password.
void log_arguments(const TR_download& dl) {
    if (!kLog.enabled(4)) return;
    CPE_LOG(kLog, 4, "Download: CommandKey=%s FileType=%s URL=%s Username=%s Password=%s FileSize=%u "
                     "DelaySeconds=%u\n",
            dl.command_key, dl.file_type, dl.url, dl.username, dl.password[0] != '\0' ? "****" : "",
            dl.file_size, dl.delay_seconds);
}

// FileSize 0: an estimate from the flash size the store keeps.
std::uint32_t estimated_size() {
    cwmp::store::Session st;
    switch (st.read_i32(cwmp::store::kFlashSize, 1)) {
    case 0x3fe000: return 3000000;
    case 0x7fe000: return 7000000;
    default: return 15000000;
    }
}

int fault_answer(const char* method, int code) {
    return gen_method_fault(xmlroot.get(), method, code) != nullptr ? 0 : -1;
}

std::uint32_t decimal_u32(std::string_view v) {
    const long long n = cwmp::text::leading_int(v);
    return n < 0 ? 0 : static_cast<std::uint32_t>(std::min<long long>(n, 0xffffffffLL));
}

// Writes the fetched file by its type; 0 or the fault to report.
int write_image() {
    const std::span<const char> file(imageptr.data(), static_cast<std::size_t>(dl_len));
    switch (imagetype) {
    case 3:
        CPE_LOG(kLog, 4, "Start write configure file to flash\n");
        if (cwmp::datamodel::call_flash_writer(dev_writestreamtoflash_func, file) != 0) {
            CPE_LOG(kLog, 1, "write configure file to flash failed\n");
            return fault::InternalError;
        }
        return 0;
    case 2:
        CPE_LOG(kLog, 4, "Start web file to flash\n");
        if (cwmp::datamodel::call_flash_writer(dev_writestreamtoflash_web_func, file) != 0) {
            CPE_LOG(kLog, 1, "write web file to flash failed\n");
            return fault::InternalError;
        }
        return 0;
    case 1: {
        CPE_LOG(kLog, 4, "Writing to flash begins\n");
        const int r = cwmp::datamodel::call_flash_writer(dev_flashimage_func, file);
        if (r != 0) CPE_LOG(kLog, 1, "Write flash image failed, res = %d\n", r);
        return r;
    }
    default:
        CPE_LOG(kLog, 1, "Unknown image type %d, nothing written\n", imagetype);
        return fault::InternalError;
    }
}

bool writers_present() {
    return function_exists(dev_writestreamtoflash_func) && function_exists(dev_writestreamtoflash_web_func) &&
           function_exists(dev_flashimage_func) && function_exists(dev_reboot_func);
}

int download_at_startup(TR_task&& task) { return init_download_phase1(std::move(task)); }

}  // namespace


int get_file_ser_path(std::string_view url, std::string& path) {
    // The one URL parser of the transfers: the path the request line asks
    // for is the path the digest covers.
    const auto u = cwmp::session::parse_acs_url(url);
    if (!u || u->mode_flag < 0) {
        CPE_LOG(kLog, 1, "Can't get URI in url in download method.\n");
        return -1;
    }
    path = u->path;
    return 0;
}

int get_digest_param_value(std::string_view params, digest_auth_record& rec, std::string_view url,
                           std::string_view user, std::string_view password) {
    rec = digest_auth_record{};
    cwmp::session::parse_digest_challenge(params, rec);
    if (password.empty()) {
        CPE_LOG(kLog, 1, "Password is empty\n");
        return -1;
    }
    if (get_file_ser_path(url, rec.uri) != 0) return -1;
    rec.cnonce = cwmp::session::make_cnonce();
    rec.nc = "00000001";
    rec.method = "GET";
    rec.username = std::string(user);
    rec.password = std::string(password);
    return 0;
}

int get_auth_info(std::string_view response, std::string& line, std::string_view url, std::string_view user,
                  std::string_view password) {
    line.clear();
    const auto ch = http::pick_challenge(response);
    if (!ch) {
        CPE_LOG(kLog, 1, "WWW-Authenticate: can't find WWW-Authenticate\n");
        return -1;
    }
    if (ch->scheme == "Basic") return -2;
    if (ch->scheme != "Digest") return 0;
    digest_auth_record rec;
    if (get_digest_param_value(ch->params, rec, url, user, password) != 0) {
        CPE_LOG(kLog, 1, "Get digest parameter values failed\n");
        return -1;
    }
    return get_digest_auth_info(rec, line) == 0 ? 0 : -1;
}

int dev_download_file(const TR_download& dl) {
    release_image();
    imagetype = 0;
    if (!function_exists(dev_sysflashsizeget_func) || !function_exists(dev_parseimagedata_func))
        return fault::InternalError;
    if (dl.file_size == 0) return fault::InternalError;
    const int flash = dev_func(dev_sysflashsizeget_func);
    const std::uint64_t limit = static_cast<std::uint64_t>(flash < 0 ? 0 : flash) + 256;
    if (dl.file_size > limit) {
        CPE_LOG(kLog, 1, "File Size is over by %d\n", static_cast<int>(dl.file_size - limit));
        return fault::RequestDenied;
    }
    const auto server = cwmp::transfer::file_server_of(cwmp::text::view(dl.url));
    if (!server) {
        CPE_LOG(kLog, 1, "Get file server ip and name unsuccessfully\n");
        return fault::InternalError;
    }
    Fetch fetch;
    fetch.deadline = cwmp::sys::now() + cwmp::transfer::transfer_deadline_seconds(dl.file_size);
    fetch.needs_length = file_type_code(cwmp::text::view(dl.file_type)) == 2;
    std::unique_ptr<cwmp::transfer::FileStream> stream;
    if (!connect_to(*server, stream)) {
        CPE_LOG(kLog, 1, "Download connect auth Unsuccessfully\r\n");
        return connect_fault(stream);
    }
    const std::string_view user = cwmp::text::view(dl.username);
    const std::string_view password = cwmp::text::view(dl.password);
    // No credentials before the server asks for them.
    const bool credentials = !user.empty() && !password.empty();
    std::string challenge;
    int rc = exchange(*stream, http::get_request(server->path, server->host_field, {}), Exchange::Plain, dl, fetch,
                      credentials ? &challenge : nullptr);
    if (rc == kChallenged) {
        const auto answer = cwmp::transfer::answer_challenge(challenge, *server, "GET", user, password);
        if (answer.fault != 0) {
            CPE_LOG(kLog, 1, "Get authorization information unsuccessfully\n");
            return answer.fault;
        }
        stream.reset();
        if (!connect_to(*server, stream)) {
            CPE_LOG(kLog, 1, "Download connect auth Unsuccessfully\r\n");
            return connect_fault(stream);
        }
        rc = exchange(*stream, http::get_request(server->path, server->host_field, answer.line), Exchange::Retry, dl,
                      fetch, nullptr);
    }
    stream.reset();
    if (rc != 0) return rc;
    CPE_LOG(kLog, 4, "Download size is : %d\n", dl_len);
    const auto code = file_type_code(cwmp::text::view(dl.file_type));
    if (!code) {
        CPE_LOG(kLog, 1, "The invalid file type : %s\n", dl.file_type);
        release_image();
        return fault::InvalidArguments;
    }
    imagetype = cwmp::datamodel::call_parse_image(dev_parseimagedata_func,
                                                  std::span<const char>(imageptr.data(), imageptr.size()), *code);
    if (imagetype <= 0) {
        CPE_LOG(kLog, 1, "Invalid file\n");
        imagetype = 0;
        release_image();
        return fault::DownloadFailure;
    }
    return 0;
}

int trf_download(const TR_download& dl, std::int64_t& start_time, std::int64_t& complete_time) {
    // What the router stops before a fetch (daemons, modules, watchdog) is
    // its own build's business, behind one device function.
    if (dev_killallapps_func[0] != '\0') (void)dev_func(dev_killallapps_func);
    CPE_LOG(kLog, 4, "Done kill watchdog\n");
    start_time = cwmp::sys::now();
    const int r = dev_download_file(dl);
    complete_time = cwmp::sys::now();
    char line[64];
    std::snprintf(line, sizeof line, "The download return value is %d\n", r);
    cwmp::runtime::syslog_info(line);
    return r;
}

int gen_dl_resp(int status, std::int64_t start_time, std::int64_t complete_time) {
    x::Node* m = gen_soap_frame("DownloadResponse");
    bool ok = m != nullptr && cwmp::rpc::add_number(m, "Status", status);
    for (const auto& [name, t] : {std::pair{"StartTime", start_time}, std::pair{"CompleteTime", complete_time}}) {
        if (!ok) break;
        std::string text;
        if (t != 0) {
            const auto s = cwmp::rpc::time_text(t);
            ok = s.has_value();
            if (ok) text = *s;
        }
        ok = ok && x::new_text_element(m, name, text) != nullptr;
    }
    if (!ok) {
        CPE_LOG(kLog, 1, "generate download response argnment failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "generate download response success\n");
    return 0;
}

int get_dl_param(x::Node* method, TR_download& dl) {
    dl = TR_download{};
    return cwmp::transfer::for_each_argument(method, [&](std::string_view name, std::string_view v) {
        bool ok = true;
        if (name == "CommandKey") cwmp::transfer::set_command_key(dl.command_key, v);
        else if (name == "FileType") ok = set_field(dl.file_type, v, kMaxFileType, false);
        else if (name == "URL") ok = set_field(dl.url, v, kMaxText, true) && clean_url(v);
        else if (name == "Username") ok = set_field(dl.username, v, kMaxText, true);
        else if (name == "Password") ok = set_field(dl.password, v, kMaxText, true);
        else if (name == "FileSize") dl.file_size = decimal_u32(v);
        else if (name == "TargetFileName") ok = set_field(dl.target_file_name, v, kMaxText, false);
        else if (name == "DelaySeconds") dl.delay_seconds = decimal_u32(v);
        else if (name == "SuccessURL") ok = set_field(dl.success_url, v, kMaxText, false);
        else if (name == "FailureURL") ok = set_field(dl.failure_url, v, kMaxText, false);
        if (ok) return 0;
        const std::string shown(name);
        CPE_LOG(kLog, 1, "Download argument %s refused\n", shown.c_str());
        return static_cast<int>(fault::InvalidArguments);
    });
}

int process_dl(x::Node* method) {
    if (const auto refused = cwmp::transfer::refuse_if_queued(cwmp::state::TaskKind::Download, "Download"))
        return *refused;
    TR_download dl;
    if (const int f = get_dl_param(method, dl); f != 0) return fault_answer("Download", f);
    log_arguments(dl);
    if (dl.file_size == 0) {
        dl.file_size = estimated_size();
    } else if (dl.file_size < kAtOnceSize && dl.delay_seconds < kAtOnceDelay) {
        download_at_once_flag = 1;
        std::int64_t start = 0;
        std::int64_t complete = 0;
        const int r = trf_download(dl, start, complete);
        if (r != 0) return fault_answer("download", r);
        // Status 0 says "completed and applied": the file is written before
        // the answer, so nothing the ACS was told is lost to a power cut.
        const int code = writers_present() ? write_image() : fault::InternalError;
        release_image();
        imagetype = 0;
        if (code != 0) return fault_answer("download", cwmp::rpc::reportable_fault(code));
        if (gen_dl_resp(0, start, complete) != 0) return -1;
        CPE_LOG(kLog, 4, "Download successful\n");
        // The new firmware (or configuration) takes effect at the reboot
        // after the session.
        return add_task_list("dev_reboot") == 0 ? 0 : -1;
    }
    download_at_once_flag = 0;
    if (gen_dl_resp(1, 0, 0) != 0) return -1;
    return add_task_list("trf_download", dl) == 0 ? 0 : -1;
}

int handle_download_task(const TR_download& task_args) {
    if (!writers_present()) return -1;
    // The stored arguments are the ones the ACS was answered for; the
    // attempt is counted there before the fetch begins.
    TR_download dl;
    if (!cwmp::state::begin_download_attempt(dl)) {
        if (flag_dl_conf(dl_conf_path) == 1) {
            CPE_LOG(kLog, 1, "Download %s given up; its failure is reported\n", task_args.command_key);
            return -1;
        }
        dl = task_args;  // no record kept (the store refused it): the task's own
    }
    std::int64_t start = 0;
    std::int64_t complete = 0;
    const int r = trf_download(dl, start, complete);
    int code = r;
    if (r != 0) {
        CPE_LOG(kLog, 4, "Download unsuccessful\n");
    } else {
        CPE_LOG(kLog, 4, "Download successful\n");
        code = write_image();
    }
    release_image();
    imagetype = 0;
    if (write_dl_conf(dl_conf_path, 1,
                      cwmp::rpc::transfer_outcome(cwmp::text::view(dl.command_key), code, start, complete)) != 0)
        CPE_LOG(kLog, 1, "Write transfer to dl_conf failed\n");
    if (r == 0) CPE_LOG(kLog, 4, "Success download then will reboot system\n");
    CPE_LOG(kLog, 4, "Delete download task success\n");
    (void)write_task_to_file();
    (void)dev_func(dev_reboot_func);
    return 0;
}

int handle_download(TR_task task) {
    CPE_LOG(kLog, 4, "not at once\n");
    const TR_download* dl = std::get_if<TR_download>(&task.func_param_struct);
    if (dl == nullptr) {
        CPE_LOG(kLog, 4, "download task error");
        return -1;
    }
    if (handle_download_task(*dl) == 0) return 0;
    CPE_LOG(kLog, 1, "handle_download_task failed");
    return -1;
}

int resume_pending_download() {
    TR_download dl;
    if (read_dl_conf(dl_conf_path, dl) != 0) return -1;
    CPE_LOG(kLog, 2, "A download accepted before the restart is run now: %s\n", dl.command_key);
    return handle_download_task(dl);
}

int init_download_phase1(TR_task task) {
    (void)task;
    TR_download dl;
    if (read_dl_conf(dl_conf_path, dl) != 0) return -1;
    return handle_download_task(dl);
}

namespace cwmp::transfer {

void install_transfers() {
    (void)cwmp::rpc::register_method("Download", [](x::Node* m) { return process_dl(m); });
    (void)cwmp::rpc::register_method("Upload", [](x::Node* m) { return process_ul(m); });
    set_transfer_task_handlers(TransferTaskHandlers{
        [](TR_task&& t) { return handle_upload(std::move(t)); },
        [](TR_task&& t) { return handle_download(std::move(t)); },
        download_at_startup,
    });
    set_secure_stream_factory(
        [](int, const std::string& host) -> std::unique_ptr<FileStream> { return std::make_unique<TlsStream>(host); });
}

}  // namespace cwmp::transfer
