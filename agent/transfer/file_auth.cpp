/*
 * Answers a file server's 401 by picking a challenge with http::pick_challenge and building a
 * Digest or Basic Authorization line, or by returning the fault to report instead. It also gives a
 * transfer's whole time limit from its size. Digest fills a digest_auth_record from the
 * challenge's parameters plus the request's own method, path and body. Basic is refused over
 * anything but https unless the store item allows it.
 */
#include "transfer/file_auth.h"

#include "base/base64.h"
#include "base/store.h"
#include "rpc/soap_fault.h"
#include "runtime/logger.h"
#include "session/auth.h"
#include "transfer/http_file.h"

namespace cwmp::transfer {

namespace {
constexpr cwmp::LogSite kLog{8, "download.c"};
namespace fault = cwmp::rpc::fault;
}  // namespace

bool basic_over_http_allowed() {
    cwmp::store::Session st;
    // Only a stored value of exactly 1 allows Basic over http; any other value refuses it.
    return st.read_i32(cwmp::store::kAllowBasicOverHttp, 1) == 1;
}

ChallengeAnswer answer_challenge(std::string_view response, const FileServer& server, std::string_view method,
                                 std::string_view user, std::string_view password, std::string_view body) {
    const auto ch = http::pick_challenge(response);
    if (!ch) {
        CPE_LOG(kLog, 1, "WWW-Authenticate: can't find WWW-Authenticate\n");
        return {fault::InternalError, {}};
    }
    if (ch->scheme == "Digest") {
        digest_auth_record rec;
        cwmp::session::parse_digest_challenge(ch->params, rec);
        rec.cnonce = cwmp::session::make_cnonce();
        // The nonce count is the first use of the server's nonce, since each challenge gets one
        // answer here.
        rec.nc = "00000001";
        rec.method = std::string(method);
        rec.username = std::string(user);
        rec.password = std::string(password);
        // The digest covers this uri, so it must be the same path the request line carries.
        rec.uri = server.path;
        std::string line;
        if (get_digest_auth_info(rec, line, body) != 0) return {fault::InternalError, {}};
        return {0, std::move(line)};
    }
    if (ch->scheme == "Basic") {
        // Mode 1 is https; mode 0 (http) and -1 (no scheme) both need the store's permission.
        if (server.mode != 1 && !basic_over_http_allowed()) {
            CPE_LOG(kLog, 1, "Basic authentication over plain http refused: %s would get the password in the clear\n",
                    server.host.c_str());
            return {fault::TransferAuthFailure, {}};
        }
        std::string line;
        if (get_basic_auth_info(line, user, password) != 0) return {fault::InternalError, {}};
        return {0, std::move(line)};
    }
    // Copied into a std::string because the view's bytes are not NUL-terminated for %s.
    const std::string scheme(ch->scheme);
    CPE_LOG(kLog, 1, "auth failed: scheme %s\n", scheme.c_str());
    return {fault::TransferAuthFailure, {}};
}

// Integer division drops partial seconds: 1048576 bytes gives 60 + 1048576 / 4096 = 60 + 256 = 316
// seconds.
std::int64_t transfer_deadline_seconds(std::uint64_t bytes) {
    return kTransferBaseSeconds + static_cast<std::int64_t>(bytes / static_cast<std::uint64_t>(kMinRate));
}

}  // namespace cwmp::transfer
