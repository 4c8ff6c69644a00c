// The connection-request server's reading of a request: what arrives on the
// socket (through the reader, as the server reads it), the request line, the
// Authorization line and its digest fields, and the verdict, with fixed
// credentials and nonce. Checks beyond the sanitizers: the reader keeps at
// most 1024 bytes and stops at the end of the header; a request whose
// method is not "GET" or whose target is not "/0" is never answered; an
// accepted request is refused when it comes again; the challenge answer
// carries the nonce it is given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "base/file.h"
#include "base/sys.h"
#include "connreq/conn_req_server.h"
#include "runtime/logger.h"

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr std::string_view kNonce = "Nonce0123456789+/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRST";

std::optional<cwmp::connreq::Credentials> credentials() {
    return cwmp::connreq::Credentials{"cr-user", "cr-password"};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    def_level = 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // What the reader keeps of it.
    std::string request;
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
        cwmp::UniqueFd a(sv[0]), b(sv[1]);
        const std::string_view sent = input.substr(0, 4096);  // fits the socket buffer
        if (::write(a.get(), sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return 0;
        ::shutdown(a.get(), SHUT_WR);
        const auto got = cwmp::connreq::read_request(b.get(), std::chrono::milliseconds(0));
        check(got.has_value() == !sent.empty());
        if (!got) return 0;
        request = *got;
        check(request.size() <= cwmp::connreq::kRequestLimit);
        check(std::string_view(sent).starts_with(request));
    }

    std::string method, target;
    const bool has_line = parse_first_line(request, method, target) == 0;
    cwmp::connreq::NonceBook nonces;
    nonces.add(std::string(kNonce), "peer", 1000);
    const auto verdict = cwmp::connreq::judge_request(request, nonces, 1000, &credentials);
    // An accepted request cannot be accepted a second time.
    if (verdict == cwmp::connreq::Verdict::Accept)
        check(cwmp::connreq::judge_request(request, nonces, 1000, &credentials) == cwmp::connreq::Verdict::Challenge);
    if (!has_line || method != "GET" || target != "/0") check(verdict == cwmp::connreq::Verdict::Close);

    if (const auto value = cwmp::connreq::find_authorization(request)) {
        check(value->find_first_of("\r\n") == std::string_view::npos);
        conn_req_auth auth;
        if (parse_authorization_line(*value, auth) == 0) {
            // An absent algorithm means MD5; an empty one can only come from
            // the field itself, whose name is matched in any case.
            std::string lower(*value);
            for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            check(!auth.algorithm.empty() || lower.find("algorithm") != std::string::npos);
            (void)cwmp::connreq::digest_authentic(auth, kNonce, *credentials());
        }
    }
    const std::string answer = cwmp::connreq::answer_401("Thu Mar  4 05:06:07 2010", kNonce);
    check(answer.find(kNonce) != std::string::npos && answer.ends_with("\r\n\r\n"));
    return 0;
}
