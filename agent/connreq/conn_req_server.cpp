/*
 * Answers HTTP connection requests with Digest authentication; an accepted one is recorded as an
 * event and posts SEM_INFORM. init_CRS starts a detached thread that reads the configured port,
 * binds a dual-stack or IPv4 listener and hands it to serve_connections, a single-threaded poll
 * loop that collects each client's bytes until a header ends, the size limit is reached, an idle
 * or total deadline passes, or the peer ends. finish then calls respond, which gets a verdict from
 * judge_request: close unanswered, challenge with a new nonce, or accept. Issued nonces live in
 * the process-wide NonceBook, which bounds their number and age and refuses nonce counts that do
 * not increase. s_nonce and s_date hold the text of the latest answer.
 */
#include "connreq/conn_req_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <cstring>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/auth_params.h"
#include "base/file.h"
#include "base/sys.h"
#include "base/text.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/auth.h"
#include "state/event_list.h"

// Used both when building the challenge and when checking the reply, so a change here changes what
// peers must send back.
const char s_realm[] = "DigAuth";
const char s_algorithm[] = "MD5";
const char s_qop[] = "auth";
const char s_domain[] = "/";
const char s_display_text[] = "Connection Request OK";

// Overwritten before each answer and read back when the answer is built.
char s_nonce[64];
char s_date[32];

namespace {

constexpr cwmp::LogSite kLog{12, "conn_req_server.c"};

// Zero until getsockname succeeds; written by the server thread and read by listening_port from
// any thread, hence atomic.
std::atomic<int> g_listening_port{0};
// When non-null it replaces accept4; it is loaded afresh before each accept.
std::atomic<cwmp::connreq::AcceptFunction> g_accept{nullptr};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The header lines after the request line, up to the empty line.
template <class F>
void for_each_header_line(std::string_view request, F&& f) {
    // A line ends at CR, LF or CRLF; a CRLF pair is consumed whole so it does not count as an
    // empty line. Example: "A\r\nB" yields "A" and leaves "B".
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
        // The empty line ends the header; a body is never scanned.
        if (line.empty()) return;
        // f returns true to stop the walk.
        if (f(line)) return;
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // With MSG_NOSIGNAL a peer that has gone makes send fail with EPIPE instead of raising
        // SIGPIPE, which would end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A partial send leaves the rest for the next round.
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
    // MSG_DONTWAIT drains only what has already arrived; the loop ends on the peer's end, an error
    // or nothing waiting, so it never blocks.
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    return true;
}

// Takes the current time, formats it with date_text and stores it in s_date.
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
    // Anything else makes serve_connections rest the listener for kAcceptPause.
    default:
        return false;
    }
}

std::uint16_t port_of(const sockaddr_storage& a) {
    // memcpy into the typed structure avoids reading the storage through a pointer of another
    // type; anything but AF_INET6 is read as IPv4.
    if (a.ss_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, &a, sizeof sin6);
        return ntohs(sin6.sin6_port);
    }
    sockaddr_in sin{};
    std::memcpy(&sin, &a, sizeof sin);
    return ntohs(sin.sin_port);
}

void server_thread() {
    agent_conf_record conf{};
    // Without the configuration the thread ends and nothing listens.
    if (get_agent_conf(&conf) != 0) return;
    // Only the low 16 bits are kept: 70000 gives port 4464.
    const auto port = static_cast<std::uint16_t>(conf.ser_port & 0xFFFF);

    // Both families on one socket where the host has IPv6 (an ACS on an
    // IPv6-only access network must reach the agent too); IPv4 alone where
    // it has not.
    cwmp::UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Whether an IPv6 socket could be made decides dual mode.
    const bool dual = static_cast<bool>(listener);
    if (!dual) listener = cwmp::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        CPE_LOG(kLog, 1, "Create listen socket fd error.\n");
        return;
    }
    const int on = 1;
    // SO_REUSEADDR lets a restarted agent bind the port while earlier connections still linger in
    // TIME_WAIT.
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        CPE_LOG(kLog, 1, "Set socket opt error.\n");
        return;
    }
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    if (dual) {
        const int off = 0;
        // Clearing IPV6_V6ONLY admits IPv4 clients as mapped addresses; a failure is only logged,
        // and the socket then takes IPv6 alone.
        if (::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
            CPE_LOG(kLog, 2, "The connection request server takes IPv6 only: %s\n", std::strerror(errno));
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        a6.sin6_port = htons(port);
        std::memcpy(&addr, &a6, sizeof a6);
        addr_len = sizeof a6;
    } else {
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        a4.sin_port = htons(port);
        std::memcpy(&addr, &a4, sizeof a4);
        addr_len = sizeof a4;
    }
    // Retried every 3 seconds for as long as binding fails, for example while another process
    // holds the port; the thread waits here until it succeeds.
    while (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
        CPE_LOG(kLog, 1, "Bind listen socket error.\n");
        cwmp::sys::sleep_seconds(3);
    }
    // The backlog equals the number of connections the loop keeps open.
    if (::listen(listener.get(), static_cast<int>(cwmp::connreq::kMaxConnections)) != 0) {
        CPE_LOG(kLog, 1, "listening on socket error.\n");
        return;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        g_listening_port = port_of(bound);
        // Port 0 in the configuration lets the kernel choose; this line tells which.
        CPE_LOG(kLog, 4, "Connection request server listening on port %d\n", g_listening_port.load());
    }
    // The listener is closed by UniqueFd when this returns.
    cwmp::connreq::serve_connections(listener.get());
}

// The peer's address as text ("local" for other socket families).
std::string peer_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        sockaddr_in sin{};
        std::memcpy(&sin, &a, sizeof sin);
        char buf[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf) != nullptr) return buf;
    } else if (a.ss_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, &a, sizeof sin6);
        char buf[INET6_ADDRSTRLEN] = {};
        // An IPv4 client of the dual-stack socket reads as its IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
            if (::inet_ntop(AF_INET, &sin6.sin6_addr.s6_addr[12], buf, sizeof buf) != nullptr) return buf;
        } else if (::inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf) != nullptr) {
            return buf;
        }
    }
    // Also reached when inet_ntop fails.
    return "local";
}

std::string peer_of_fd(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "local";
    return peer_of(a);
}

bool header_complete(const std::string& data) {
    // A bare LF pair also ends a header, matching for_each_header_line, which takes a lone LF as a
    // line end.
    return data.find("\r\n\r\n") != std::string::npos || data.find("\n\n") != std::string::npos;
}

}  // namespace

int init_CRS() {
    try {
        // Exceptions are caught inside the thread, since one escaping a thread's function calls
        // std::terminate.
        std::thread([] {
            try {
                server_thread();
            } catch (const std::exception&) {
                CPE_LOG(kLog, 1, "Connection request server ended.\n");
            }
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread reports a failed thread creation as std::system_error carrying the error
        // code; EAGAIN maps to resource_unavailable_try_again.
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
    // Waits at most kRequestWait, converted by real_duration, for a whole header.
    const auto request = cwmp::connreq::read_request(
        fd, cwmp::sys::real_duration(std::chrono::milliseconds(cwmp::connreq::kRequestWait)));
    if (!request) {
        CPE_LOG(kLog, 1, "Read error from %d.\n", fd);
        return -1;
    }
    // The peer's address is "local" when getpeername fails.
    return cwmp::connreq::respond(fd, *request, peer_of_fd(fd));
}

int parse_first_line(std::string_view request, std::string& method, std::string& target) {
    // Only the first line is split on blanks. Example: "GET /0 HTTP/1.1" gives method "GET" and
    // target "/0"; "GET /0" alone is refused.
    std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t m0 = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // A method must be followed by a blank: a line of just "GET" returns -1.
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
    // Reset so that parameters absent from this header stay empty.
    auth = conn_req_auth{};
    std::string_view p = value;
    while (!p.empty() && is_blank(p.front())) p.remove_prefix(1);
    // The scheme name is matched case-sensitively.
    if (!p.starts_with("Digest")) {
        CPE_LOG(kLog, 1, "Not a digest authorization.\n");
        return -1;
    }
    // Drops the six characters of "Digest"; read_auth_params parses what follows.
    p.remove_prefix(6);
    bool algorithm_seen = false;
    for (cwmp::http::AuthParam& param : cwmp::http::read_auth_params(p)) {
        const std::string_view name = param.name;
        std::string& v = param.value;
        using cwmp::text::iequals;
        // Parameter names match case-insensitively; a repeated name keeps its last value.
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
            // Unknown parameters are logged and ignored; empty names are dropped silently.
            const std::string shown(name);
            CPE_LOG(kLog, 4, "unrecognized: %s=%s\n", shown.c_str(), v.c_str());
        }
    }
    // An absent algorithm counts as MD5; one that is sent stays as written and must equal
    // s_algorithm in digest_authentic.
    if (!algorithm_seen) auth.algorithm = "MD5";
    return 0;
}

namespace cwmp::connreq {

std::optional<std::string_view> find_authorization(std::string_view request) {
    std::optional<std::string_view> found;
    for_each_header_line(request, [&](std::string_view line) {
        // The header name matches case-insensitively and the first Authorization line wins;
        // substr(14) skips "Authorization:", and parse_authorization_line skips the blanks after
        // it.
        if (!text::istarts_with(line, "Authorization:")) return false;
        found = line.substr(14);
        return true;
    });
    return found;
}

bool digest_authentic(const conn_req_auth& a, std::string_view nonce, const Credentials& c) {
    // The expected response is computed from the stored password and the client's own parameters,
    // then compared with what the client sent.
    HASHHEX ha1{};
    HASHHEX response{};
    const HASHHEX entity{};
    DigestCalcHA1(a.algorithm, a.username, a.realm, c.password, a.nonce, a.cnonce, ha1);
    // The method is fixed to "GET" because judge_request admits nothing else; the entity hash
    // stays empty.
    DigestCalcResponse(ha1, a.nonce, a.nc, a.cnonce, a.qop, "GET", a.uri, entity, response);
    // Every condition is evaluated, so the time taken tells nothing.
    bool ok = a.realm == s_realm;
    // An empty nonce from judge_request (unknown or expired) fails the check even when the
    // client's hash is right.
    ok = (!nonce.empty() && equal_secret(a.nonce, nonce)) && ok;
    ok = (a.algorithm == s_algorithm) && ok;
    ok = (a.qop == s_qop) && ok;
    ok = equal_secret(a.username, c.user) && ok;
    // Compared with the hex text of the computed hash.
    ok = equal_secret(a.response, session::hex_view(response)) && ok;
    return ok;
}

Verdict judge_request(std::string_view request, NonceBook& nonces, std::int64_t now,
                      const CredentialSource& credentials) {
    std::string method, target;
    // Close means the connection ends without an answer.
    if (parse_first_line(request, method, target) != 0) return Verdict::Close;
    if (method != "GET") {
        CPE_LOG(kLog, 1, "NOT GET request.\n");
        return Verdict::Close;
    }
    // Only the exact target "/0" is served; any other closes without a challenge.
    if (target != "/0") return Verdict::Close;

    const auto value = find_authorization(request);
    // No Authorization header is the normal first step: the peer is challenged.
    if (!value) return Verdict::Challenge;
    CPE_LOG(kLog, 4, "Receive an Authorization header line, parse it\n");
    conn_req_auth auth;
    if (parse_authorization_line(*value, auth) != 0) return Verdict::Close;
    // No credential source, or no credentials from it, closes rather than challenges.
    const auto creds = credentials ? credentials() : std::nullopt;
    if (!creds) return Verdict::Close;
    // A nonce the server did not issue, or has forgotten, proves nothing.
    const std::string_view outstanding = nonces.known(auth.nonce, now) ? std::string_view(auth.nonce) : "";
    if (!digest_authentic(auth, outstanding, *creds)) {
        CPE_LOG(kLog, 1, "Digest authenticate failed\n");
        return Verdict::Challenge;
    }
    // Authentic, but a copy of an earlier request (or an nc that is not
    // higher than one already used with this nonce) is a replay.
    if (nonces.use(auth.nonce, auth.nc, now) != NonceBook::Use::Fresh) {
        CPE_LOG(kLog, 1, "Digest with a used nonce count refused (replay)\n");
        return Verdict::Challenge;
    }
    return Verdict::Accept;
}

int respond(int fd, std::string_view request, const std::string& peer, Verdict* verdict_out) {
    const std::int64_t now = sys::now();
    // Judged against the process-wide nonce book with the configuration's credentials.
    const Verdict verdict = judge_request(request, server_nonces(), now, &agent_conf_credentials);
    if (verdict_out != nullptr) *verdict_out = verdict;
    switch (verdict) {
    case Verdict::Close:
        return -1;
    case Verdict::Challenge: {
        CPE_LOG(kLog, 4, "No Auth info or Auth info error, send 401 package\n");
        // Each challenge issues a new nonce tied to the peer's address; an empty one means no
        // random bytes were had, and the connection closes unanswered.
        std::string nonce = make_nonce();
        if (nonce.empty()) return -1;
        // The 63-character nonce and its terminator fit s_nonce's 64 bytes; the answer is built
        // from s_nonce after the nonce moves into the book.
        text::copy(s_nonce, nonce);
        server_nonces().add(std::move(nonce), peer, now);
        set_date();
        if (!send_answer(fd, answer_401(text::view(s_date), text::view(s_nonce)))) {
            CPE_LOG(kLog, 1, "Write error to socket %d.\n", fd);
            return -1;
        }
        return 0;
    }
    case Verdict::Accept:
        CPE_LOG(kLog, 4, "Digest authenticate success, send 200 OK package.\n");
        set_date();
        if (!send_answer(fd, answer_200(text::view(s_date)))) {
            CPE_LOG(kLog, 1, "Write error to socket %d.\n", fd);
            return -1;
        }
        // The event is added only after the 200 has been sent, so a failure here returns -1
        // although the peer was already answered.
        if (add_event("6 CONNECTION REQUEST", "") != 0) return -1;
        SEM_INFORM.post();
        return 0;
    }
    // Reached only for a value outside the three verdicts.
    return -1;
}

std::string answer_401(std::string_view date, std::string_view nonce) {
    // Only the date and the nonce vary; Content-Length 0 and Connection: close let the peer stop
    // reading once send_answer shuts writing.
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
    // Content-Length comes from the body itself: 21 for "Connection Request OK".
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
    // 64 characters, so the low six bits of a byte choose one.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 63 bytes give 63 characters of six random bits each, 378 bits in all.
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
    // ctime_r needs at least 26 bytes; its text, in local time, ends with a line feed that is
    // removed.
    if (::ctime_r(&tt, buf) == nullptr) return {};
    std::string out(buf);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::optional<std::string> read_request(int fd, std::chrono::milliseconds wait) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + wait;
    std::string data;
    // Each recv asks only for what remains below the limit, so data never exceeds kRequestLimit
    // bytes.
    char buf[kRequestLimit];
    while (data.size() < kRequestLimit) {
        // Checked before each poll, so the read stops as soon as the header is complete.
        if (data.find("\r\n\r\n") != std::string::npos || data.find("\n\n") != std::string::npos) break;
        // At least one look, also when the wait is over: what has arrived is read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // A deadline already past gives 0, one look without waiting; the upper bound keeps the
        // cast to int in range.
        const auto timeout = std::clamp<std::int64_t>(left.count(), 0, 1 << 30);
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(timeout));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Timed out: what arrived so far is returned.
        if (r == 0) break;
        const ssize_t n = ::recv(fd, buf, kRequestLimit - data.size(), 0);
        if (n < 0) {
            // EAGAIN after a poll goes back to poll rather than ending the read.
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        // The peer ended its side.
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    // Nothing at all is nullopt; an incomplete header is returned and judged as it is.
    if (data.empty()) return std::nullopt;
    return data;
}

int listening_port() { return g_listening_port.load(); }

// ---- Outstanding nonces -----------------------------------------------------

void NonceBook::expire(std::int64_t now) {
    // An entry goes when its age reaches kNonceLife or when it was issued after now (the clock
    // went back). Example: issued at 100 with a life of 30, it goes from now=130 on.
    std::erase_if(entries_, [&](const Entry& e) { return now - e.issued >= kNonceLife || now < e.issued; });
}

void NonceBook::add(std::string nonce, std::string peer, std::int64_t now) {
    // Stale entries go first so they count toward neither limit.
    expire(now);
    auto count_of = [&](const std::string& p) {
        return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                       [&](const Entry& e) { return e.peer == p; }));
    };
    auto drop_oldest_of = [&](const std::string& p) {
        const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.peer == p; });
        if (it != entries_.end()) entries_.erase(it);
    };
    // A peer that keeps asking for challenges only pushes out its own.
    if (count_of(peer) >= kNoncesPerPeer) {
        // Entries are kept in the order they were added, so the first match is that peer's oldest.
        drop_oldest_of(peer);
    } else if (entries_.size() >= kMaxNonces) {
        // At capacity the peer with the most entries loses its oldest; on a tie the peer whose
        // entry comes first loses.
        const std::string* busiest = nullptr;
        std::size_t most = 0;
        for (const Entry& e : entries_) {
            const std::size_t n = count_of(e.peer);
            if (n > most) {
                most = n;
                busiest = &e.peer;
            }
        }
        // The peer is copied before erasing, since busiest points into the vector that erase
        // shifts.
        if (busiest != nullptr) drop_oldest_of(std::string(*busiest));
    }
    // No nonce count has been used with the new nonce yet.
    entries_.push_back(Entry{std::move(nonce), std::move(peer), now, std::nullopt});
}

bool NonceBook::known(std::string_view nonce, std::int64_t now) const {
    // An empty nonce is never known.
    if (nonce.empty()) return false;
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        // The same age rules as expire, without removing anything.
        return e.nonce == nonce && now - e.issued < kNonceLife && now >= e.issued;
    });
}

NonceBook::Use NonceBook::use(std::string_view nonce, std::string_view nc, std::int64_t now) {
    expire(now);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.nonce == nonce; });
    // An expired nonce is also Unknown, since expire has just run.
    if (nonce.empty() || it == entries_.end()) return Use::Unknown;
    // nc: eight hexadecimal digits (fewer are taken as written).
    if (nc.empty() || nc.size() > 8) return Use::Replay;
    std::uint32_t n = 0;
    for (const char c : nc) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return Use::Replay;
        // Each hex digit adds four bits; eight digits fill 32. Example: "1f" gives 31 and
        // "0000000a" gives 10.
        n = (n << 4) | static_cast<std::uint32_t>(d);
    }
    // The count must rise strictly: the first use of a nonce takes any count, and after 00000002
    // another 00000002 is a replay.
    if (it->last_nc && n <= *it->last_nc) return Use::Replay;
    it->last_nc = n;
    return Use::Fresh;
}

NonceBook& server_nonces() {
    // One book for every respond call, built on first use.
    static NonceBook book;
    return book;
}

// ---- The server's loop -------------------------------------------------------

void set_accept_function(AcceptFunction f) { g_accept.store(f); }

namespace {

using steady = std::chrono::steady_clock;

// One open connection: data collects its bytes, started is the accept time, last_byte the time of
// its latest bytes, and done marks it for removal.
struct Client {
    UniqueFd fd;
    std::string peer;
    std::string data;
    steady::time_point started;
    steady::time_point last_byte;
    bool done = false;
};

int timeout_ms(steady::time_point now, steady::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // Past deadlines give 0, so poll returns at once; the upper bound keeps the value an int.
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
}

// Judges and answers what a connection sent (nothing: closed without
// answer), logging at the rate limit of refusals.
void finish(Client& c, RefusalLog& refusals) {
    // Marked first, so the connection is removed even when respond fails.
    c.done = true;
    const std::int64_t now = sys::now();
    // begin tells whether refusals may be logged now; when not, the mute silences the logging in
    // the block below.
    const bool loud = refusals.begin(now);
    Verdict verdict = Verdict::Close;
    int r = -1;
    {
        const ScopedLogMute mute(!loud);
        // A connection that sent nothing is closed without an answer.
        if (c.data.empty()) {
            CPE_LOG(kLog, 1, "Read error from %d.\n", c.fd.get());
        } else {
            r = respond(c.fd.get(), c.data, c.peer, &verdict);
        }
        if (r != 0) CPE_LOG(kLog, 1, "Invoke verify_conn_req() error.\n");
        if (r == 0)
            CPE_LOG(kLog, 4, "child invoke str_process() success.\n");
        else
            CPE_LOG(kLog, 1, "child invoke str_process() failed.\n");
    }
    // A challenge is the first half of every genuine exchange; only an
    // accepted request is never rate-limited.
    if (r != 0 || verdict != Verdict::Accept) refusals.refused(now, loud);
    // Closing here ends the connection; any answer was sent by respond.
    c.fd.reset();
}

}  // namespace

void serve_connections(int listener, int stop_fd) {
    std::vector<Client> clients;
    // The vector never holds more than kMaxConnections, since the longest idle client is dropped
    // before another is accepted.
    clients.reserve(kMaxConnections);
    RefusalLog refusals(kLog, "connection requests");
    // A default time point lies in the past, so listening starts at once.
    steady::time_point accept_resume{};  // the listener rests until then after a failed accept
    unsigned accept_failures = 0;
    // Two deadlines per client: idle since its last bytes, and whole since it was accepted.
    const auto idle_wait = sys::real_duration(std::chrono::milliseconds(kIdleWait));
    const auto whole_wait = sys::real_duration(std::chrono::milliseconds(kRequestWait));
    std::vector<pollfd> fds;
    char buf[kRequestLimit];

    for (;;) {
        auto now = steady::now();
        // What has waited long enough is judged on what arrived.
        for (Client& c : clients) {
            // Deadlines are judged before polling, so a silent client is finished without new
            // data.
            if (now - c.last_byte >= idle_wait || now - c.started >= whole_wait) finish(c, refusals);
        }
        std::erase_if(clients, [](const Client& c) { return c.done; });

        fds.clear();
        // The stop descriptor, when given, is entry 0, the listener follows, and clients start at
        // clients_at in the order of clients; reading revents depends on clients not changing in
        // between.
        if (stop_fd >= 0) fds.push_back({stop_fd, POLLIN, 0});
        const std::size_t listener_at = fds.size();
        const bool listening = now >= accept_resume;
        // A negative descriptor makes poll ignore the entry while keeping the indexes fixed.
        fds.push_back({listening ? listener : -1, POLLIN, 0});
        const std::size_t clients_at = fds.size();
        // -1 waits without limit when nothing has a deadline.
        int timeout = -1;
        if (!listening) timeout = timeout_ms(now, accept_resume);
        for (const Client& c : clients) {
            fds.push_back({c.fd.get(), POLLIN, 0});
            // The nearer of the client's two deadlines: idle ending in 5 s and whole in 2 s gives
            // 2000 ms.
            const int t = timeout_ms(now, std::min(c.last_byte + idle_wait, c.started + whole_wait));
            timeout = timeout < 0 ? t : std::min(timeout, t);
        }
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Not expected; a pause keeps it from spinning, and the port stays open.
            CPE_LOG(kLog, 1, "poll error: %s\n", std::strerror(errno));
            sys::sleep_for(std::chrono::microseconds(std::chrono::milliseconds(kAcceptPause)));
            continue;
        }
        now = steady::now();
        // On a stop request the loop returns; the clients' descriptors close as the vector is
        // destroyed.
        if (stop_fd >= 0 && (fds[0].revents & POLLIN) != 0) return;

        for (std::size_t i = 0; i < clients.size(); ++i) {
            const short ev = fds[clients_at + i].revents;
            if (ev == 0) continue;
            Client& c = clients[i];
            // Asks only for what remains below the limit, so a client's data never exceeds
            // kRequestLimit.
            const ssize_t got = ::recv(c.fd.get(), buf, kRequestLimit - c.data.size(), MSG_DONTWAIT);
            // Nothing to read after all: the client keeps waiting.
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got > 0) {
                c.data.append(buf, static_cast<std::size_t>(got));
                c.last_byte = now;
                // Neither a whole header nor the limit yet: wait for more.
                if (!header_complete(c.data) && c.data.size() < kRequestLimit) continue;
            }
            finish(c, refusals);  // a whole header, the limit, the peer's end or an error
        }
        // Finished clients are removed before counting room for a new one.
        std::erase_if(clients, [](const Client& c) { return c.done; });

        if (!listening || (fds[listener_at].revents & POLLIN) == 0) continue;
        if (clients.size() >= kMaxConnections) {
            // Room for the newcomer: the connection idle longest goes.
            const auto oldest = std::min_element(clients.begin(), clients.end(), [](const Client& a, const Client& b) {
                return a.last_byte < b.last_byte;
            });
            CPE_LOG(kLog, 1, "%zu connections open: the one idle longest, from %s, is closed\n", clients.size(),
                    oldest->peer.c_str());
            clients.erase(oldest);
        }
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const AcceptFunction accept_fn = g_accept.load();
        // The new socket is non-blocking, as the loop's MSG_DONTWAIT reads expect, and not
        // inherited across exec.
        const int fd = accept_fn != nullptr
                           ? accept_fn(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK)
                           : ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int err = errno;
            // Nothing to accept, or an error of that one connection: the loop goes on.
            if (err == EAGAIN || err == EWOULDBLOCK || connection_error(err)) continue;
            // Out of descriptors or memory for a moment: rest, then try again.
            if (accept_failures++ == 0) CPE_LOG(kLog, 1, "accept error.\n");
            if (accept_failures == 1) CPE_LOG(kLog, 1, "accept: %s; retried every %lld ms\n", std::strerror(err),
                                              static_cast<long long>(kAcceptPause.count()));
            // The listener leaves the poll set until accept_resume, and the poll timeout wakes the
            // loop then.
            accept_resume = now + sys::real_duration(kAcceptPause);
            continue;
        }
        if (accept_failures > 0) {
            CPE_LOG(kLog, 1, "accept works again after %u failures\n", accept_failures);
            accept_failures = 0;
        }
        // started and last_byte both begin at the accept time; the peer's text comes from accept's
        // address.
        clients.push_back(Client{UniqueFd(fd), peer_of(from), {}, now, now});
    }
}

}  // namespace cwmp::connreq
