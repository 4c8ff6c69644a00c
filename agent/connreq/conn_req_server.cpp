#include "connreq/conn_req_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/auth_params.h"
#include "base/file.h"
#include "base/sys.h"
#include "base/text.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/auth.h"
#include "state/event_list.h"

const char s_realm[] = "DigAuth";
const char s_algorithm[] = "MD5";
const char s_qop[] = "auth";
const char s_domain[] = "/";
const char s_display_text[] = "Connection Request OK";

char s_nonce[64];
char s_date[32];

namespace {

constexpr cwmp::LogSite kLog{12, "conn_req_server.c"};

std::atomic<int> g_listening_port{0};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The header lines after the request line, up to the empty line.
template <class F>
void for_each_header_line(std::string_view request, F&& f) {
    auto next_line = [&](std::string_view& rest) {
        const auto end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) {
            rest = {};
        } else {
            rest.remove_prefix(end);
            if (rest.starts_with("\r\n")) rest.remove_prefix(2);
            else rest.remove_prefix(1);
        }
        return line;
    };
    std::string_view rest = request;
    (void)next_line(rest);  // the request line
    while (!rest.empty()) {
        const std::string_view line = next_line(rest);
        if (line.empty()) return;
        if (f(line)) return;
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends an answer and ends our side, so that the peer reads the whole answer
// before the connection goes away.
bool send_answer(int fd, const std::string& answer) {
    if (!write_all(fd, answer)) return false;
    ::shutdown(fd, SHUT_WR);
    // What the peer sent beyond the header would make the close reset the
    // connection, and the peer could lose the answer.
    char sink[512];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    return true;
}

void set_date() { cwmp::text::copy(s_date, cwmp::connreq::date_text(cwmp::sys::now())); }

// Errors of accept() that concern one connection only; the next accept may
// work (the accept(2) manual says to retry them).
bool connection_error(int err) {
    switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

void server_thread() {
    agent_conf_record conf{};
    if (get_agent_conf(&conf) != 0) return;
    const auto port = static_cast<std::uint16_t>(conf.ser_port & 0xFFFF);

    cwmp::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        CPE_LOG(kLog, 1, "Create listen socket fd error.\n");
        return;
    }
    const int on = 1;
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        CPE_LOG(kLog, 1, "Set socket opt error.\n");
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    while (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        CPE_LOG(kLog, 1, "Bind listen socket error.\n");
        cwmp::sys::sleep_seconds(3);
    }
    if (::listen(listener.get(), 1) != 0) {
        CPE_LOG(kLog, 1, "listening on socket error.\n");
        return;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        g_listening_port = ntohs(bound.sin_port);
        // Port 0 in the configuration lets the kernel choose; this line tells which.
        CPE_LOG(kLog, 4, "Connection request server listening on port %d\n", g_listening_port.load());
    }

    for (;;) {
        cwmp::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            if (connection_error(errno)) continue;
            CPE_LOG(kLog, 1, "accept error.\n");
            return;
        }
        if (str_process(conn.get()) == 0) {
            CPE_LOG(kLog, 4, "child invoke str_process() success.\n");
        } else {
            CPE_LOG(kLog, 1, "child invoke str_process() failed.\n");
        }
    }
}

}  // namespace

int init_CRS() {
    try {
        std::thread([] {
            try {
                server_thread();
            } catch (const std::exception&) {
                CPE_LOG(kLog, 1, "Connection request server ended.\n");
            }
        }).detach();
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::resource_unavailable_try_again) {
            CPE_LOG(kLog, 1, "pthread_create(p_CRS) failed, show cause: ? too much thread numbers.\n");
        } else if (e.code() == std::errc::invalid_argument) {
            CPE_LOG(kLog, 1, "pthread_create(p_CRS) failed, show cause: ? thread id illegality.\n");
        } else {
            CPE_LOG(kLog, 1, "pthread_create(p_CRS) failed, show cause: ? unknown.\n");
        }
        return -1;
    }
    CPE_LOG(kLog, 4, "Init CRS successful\n");
    return 0;
}

int str_process(int fd) {
    const int r = verify_conn_req(fd);
    if (r != 0) CPE_LOG(kLog, 1, "Invoke verify_conn_req() error.\n");
    return r;
}

int verify_conn_req(int fd) {
    const auto request = cwmp::connreq::read_request(
        fd, cwmp::sys::real_duration(std::chrono::milliseconds(cwmp::connreq::kRequestWait)));
    if (!request) {
        CPE_LOG(kLog, 1, "Read error from %d.\n", fd);
        return -1;
    }
    const auto verdict = cwmp::connreq::judge_request(*request, cwmp::text::view(s_nonce),
                                                      &cwmp::connreq::agent_conf_credentials);
    switch (verdict) {
    case cwmp::connreq::Verdict::Close:
        return -1;
    case cwmp::connreq::Verdict::Challenge: {
        CPE_LOG(kLog, 4, "No Auth info or Auth info error, send 401 package\n");
        const std::string nonce = cwmp::connreq::make_nonce();
        if (nonce.empty()) return -1;
        cwmp::text::copy(s_nonce, nonce);
        set_date();
        if (!send_answer(fd, cwmp::connreq::answer_401(cwmp::text::view(s_date), cwmp::text::view(s_nonce)))) {
            CPE_LOG(kLog, 1, "Write error to socket %d.\n", fd);
            return -1;
        }
        return 0;
    }
    case cwmp::connreq::Verdict::Accept:
        CPE_LOG(kLog, 4, "Digest authenticate success, send 200 OK package.\n");
        set_date();
        if (!send_answer(fd, cwmp::connreq::answer_200(cwmp::text::view(s_date)))) {
            CPE_LOG(kLog, 1, "Write error to socket %d.\n", fd);
            return -1;
        }
        if (add_event("6 CONNECTION REQUEST", "") != 0) return -1;
        SEM_INFORM.post();
        return 0;
    }
    return -1;
}

int parse_first_line(std::string_view request, std::string& method, std::string& target) {
    std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t m0 = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i == m0 || i == line.size()) return -1;
    method.assign(line.substr(m0, i - m0));
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t t0 = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i == t0 || i == line.size()) return -1;  // a blank must follow the target
    target.assign(line.substr(t0, i - t0));
    return 0;
}

int parse_authorization_line(std::string_view value, conn_req_auth& auth) {
    auth = conn_req_auth{};
    std::string_view p = value;
    while (!p.empty() && is_blank(p.front())) p.remove_prefix(1);
    if (!p.starts_with("Digest")) {
        CPE_LOG(kLog, 1, "Not a digest authorization.\n");
        return -1;
    }
    p.remove_prefix(6);
    bool algorithm_seen = false;
    for (cwmp::http::AuthParam& param : cwmp::http::read_auth_params(p)) {
        const std::string_view name = param.name;
        std::string& v = param.value;
        using cwmp::text::iequals;
        if (iequals(name, "username")) auth.username = std::move(v);
        else if (iequals(name, "realm")) auth.realm = std::move(v);
        else if (iequals(name, "qop")) auth.qop = std::move(v);
        else if (iequals(name, "algorithm")) {
            auth.algorithm = std::move(v);
            algorithm_seen = true;
        }
        else if (iequals(name, "uri")) auth.uri = std::move(v);
        else if (iequals(name, "nonce")) auth.nonce = std::move(v);
        else if (iequals(name, "nc")) auth.nc = std::move(v);
        else if (iequals(name, "cnonce")) auth.cnonce = std::move(v);
        else if (iequals(name, "response")) auth.response = std::move(v);
        else if (!name.empty()) {
            const std::string shown(name);
            CPE_LOG(kLog, 4, "unrecognized: %s=%s\n", shown.c_str(), v.c_str());
        }
    }
    if (!algorithm_seen) auth.algorithm = "MD5";
    return 0;
}

namespace cwmp::connreq {

std::optional<std::string_view> find_authorization(std::string_view request) {
    std::optional<std::string_view> found;
    for_each_header_line(request, [&](std::string_view line) {
        if (!text::istarts_with(line, "Authorization:")) return false;
        found = line.substr(14);
        return true;
    });
    return found;
}

bool digest_authentic(const conn_req_auth& a, std::string_view nonce, const Credentials& c) {
    HASHHEX ha1{};
    HASHHEX response{};
    const HASHHEX entity{};
    DigestCalcHA1(a.algorithm, a.username, a.realm, c.password, a.nonce, a.cnonce, ha1);
    DigestCalcResponse(ha1, a.nonce, a.nc, a.cnonce, a.qop, "GET", a.uri, entity, response);
    // Every condition is evaluated, so the time taken tells nothing.
    bool ok = a.realm == s_realm;
    ok = (!nonce.empty() && equal_secret(a.nonce, nonce)) && ok;
    ok = (a.algorithm == s_algorithm) && ok;
    ok = (a.qop == s_qop) && ok;
    ok = equal_secret(a.username, c.user) && ok;
    ok = equal_secret(a.response, session::hex_view(response)) && ok;
    return ok;
}

Verdict judge_request(std::string_view request, std::string_view nonce, const CredentialSource& credentials) {
    std::string method, target;
    if (parse_first_line(request, method, target) != 0) return Verdict::Close;
    if (method != "GET") {
        CPE_LOG(kLog, 1, "NOT GET request.\n");
        return Verdict::Close;
    }
    if (target != "/0") return Verdict::Close;

    const auto value = find_authorization(request);
    if (!value) return Verdict::Challenge;
    CPE_LOG(kLog, 4, "Receive an Authorization header line, parse it\n");
    conn_req_auth auth;
    if (parse_authorization_line(*value, auth) != 0) return Verdict::Close;
    const auto creds = credentials ? credentials() : std::nullopt;
    if (!creds) return Verdict::Close;
    if (digest_authentic(auth, nonce, *creds)) return Verdict::Accept;
    CPE_LOG(kLog, 1, "Digest authenticate failed\n");
    return Verdict::Challenge;
}

std::string answer_401(std::string_view date, std::string_view nonce) {
    std::string out = "HTTP/1.1 401 Authorization Required\r\nDate: ";
    out.append(date);
    out += "\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\nWWW-Authenticate: Digest realm=\"";
    out += s_realm;
    out += "\", nonce=\"";
    out.append(nonce);
    out += "\", algorithm=";
    out += s_algorithm;
    out += ", domain=\"";
    out += s_domain;
    out += "\", qop=\"";
    out += s_qop;
    out += "\"\r\nVary: accept-language\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nConnection: close\r\n"
           "Content-Type: text/html; charset=ISO-8859-1\r\n\r\n";
    return out;
}

std::string answer_200(std::string_view date) {
    const std::string_view body = s_display_text;
    std::string out = "HTTP/1.1 200 OK\r\nDate: ";
    out.append(date);
    out += "\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nConnection: close\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n";
    out.append(body);
    return out;
}

std::string make_nonce() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<unsigned char, 63> raw{};
    if (!random_bytes(raw)) return {};
    std::string out(raw.size(), '\0');
    // 256 is a multiple of 64: every character is equally likely.
    for (std::size_t i = 0; i < raw.size(); ++i) out[i] = kAlphabet[raw[i] & 63];
    return out;
}

std::string date_text(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    char buf[64] = {};
    if (::ctime_r(&tt, buf) == nullptr) return {};
    std::string out(buf);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::optional<std::string> read_request(int fd, std::chrono::milliseconds wait) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + wait;
    std::string data;
    char buf[kRequestLimit];
    while (data.size() < kRequestLimit) {
        if (data.find("\r\n\r\n") != std::string::npos || data.find("\n\n") != std::string::npos) break;
        // At least one look, also when the wait is over: what has arrived is read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        const auto timeout = std::clamp<std::int64_t>(left.count(), 0, 1 << 30);
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(timeout));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        const ssize_t n = ::recv(fd, buf, kRequestLimit - data.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (data.empty()) return std::nullopt;
    return data;
}

int listening_port() { return g_listening_port.load(); }

}  // namespace cwmp::connreq
