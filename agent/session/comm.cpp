#include "session/comm.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <arpa/inet.h>
#include <unistd.h>
#include <utility>

#include "base/file.h"
#include "base/mutex.h"
#include "base/semaphore.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/workers.h"
#include "datamodel/dev_lib.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "session/qbuf.h"
#include "state/event_list.h"
#include "tls/stream.h"

std::atomic<int> send_success{-1};
std::atomic<int> final_retry_interval{0};
std::atomic<int> conn_mode{0};

namespace {

constexpr cwmp::LogSite kLog{4, "comm.c"};
constexpr int kIoTimeout = 30;           // seconds, send and receive waits
constexpr int kConnectTimeout = 30;      // seconds
constexpr std::size_t kRecvLimit = 319999;

// Where the session's connections go, fixed when the session starts (a new
// connection within the session goes to the same place).
struct Target {
    std::string address;  // numeric IPv4 or IPv6 address
    int port = 0;
    bool tls = false;
    std::string host;     // the name the ACS's certificate must carry
};

// State of the current session's connection, shared by the session cycle,
// the two transport threads and the handler. Within a session the link (the
// socket or TLS stream) may be replaced by a new one: the handler does so
// only while the send thread has nothing to send and the receive thread
// waits for the new link, and both see the new one through `m`.
struct Connection {
    Target target;
    cwmp::UniqueFd fd;          // plain TCP
    cwmp::tls::Stream tls;      // https: the connection moves here after the handshake
    cwmp::Semaphore sem_recv_GO{0};
    cwmp::Semaphore sem_goodbye_pthread{0};
    std::atomic<bool> stop{false};         // stop_flag: both threads stop
    std::atomic<bool> ending{false};       // the handler ended the session
    std::atomic<bool> recv_thread_flag{false};  // receive thread runs, send thread not yet
    std::atomic<bool> peer_closed{false};  // the peer closed the current link
    std::atomic<bool> shut_here{false};    // the current link was shut down by the agent

    cwmp::Mutex m;  // a leaf
    cwmp::CondVar cv;
    int queued GUARDED_BY(m) = 0;   // messages the handler put on the send queue
    int done GUARDED_BY(m) = 0;     // messages the send thread finished with
    bool sender_stopped GUARDED_BY(m) = false;
    int link GUARDED_BY(m) = 0;         // number of the current link
    int link_left GUARDED_BY(m) = -1;   // the link the receive thread is done with
    bool relinking GUARDED_BY(m) = false;  // the handler is replacing the link

    // Wakes a receive wait: reading is shut down, the wait returns at once.
    void stop_reading() {
        stop = true;
        shut_reading();
        wake();
    }
    // Ends reading on the current link only (the session may go on).
    void shut_reading() {
        shut_here = true;
        if (fd) ::shutdown(fd.get(), SHUT_RD);
        tls.shutdown_read();
    }
    void wake() EXCLUDES(m) {
        { cwmp::MutexLock lk(m); }
        cv.notify_all();
    }
    void note_done(int n = 1) EXCLUDES(m) {
        {
            cwmp::MutexLock lk(m);
            done += n;
        }
        cv.notify_all();
    }
    void note_sender_stopped() EXCLUDES(m) {
        {
            cwmp::MutexLock lk(m);
            sender_stopped = true;
        }
        cv.notify_all();
    }
    void note_queued() EXCLUDES(m) {
        cwmp::MutexLock lk(m);
        ++queued;
    }
    // Until the send thread is done with every queued message or stopped.
    void wait_sends_done() EXCLUDES(m) {
        cwmp::MutexLock lk(m);
        while (!sender_stopped && done < queued) cv.wait(m);
    }
    // Receive thread: the link to read next, once it differs from the one it
    // left; false when the session ends instead.
    bool next_link(int& out) EXCLUDES(m) {
        cwmp::MutexLock lk(m);
        while (!stop && !ending && link_left == link) cv.wait(m);
        if (stop || ending) return false;
        out = link;
        return true;
    }
    // Receive thread: done with link n (it ended, or the handler replaces it).
    void leave_link(int n) EXCLUDES(m) {
        {
            cwmp::MutexLock lk(m);
            link_left = n;
        }
        cv.notify_all();
    }
    bool replacing(int n) EXCLUDES(m) {
        cwmp::MutexLock lk(m);
        return relinking && link == n;
    }
};

std::atomic<cwmp::session::RandomSource> random_source{nullptr};

// The current session's connection: made by main in start_comm, read by
// the handler and the transport threads. A leaf.
cwmp::Mutex g_conn_mutex;
std::shared_ptr<Connection> g_conn GUARDED_BY(g_conn_mutex);

std::shared_ptr<Connection> current() EXCLUDES(g_conn_mutex) {
    cwmp::MutexLock lk(g_conn_mutex);
    return g_conn;
}

std::chrono::milliseconds real_seconds(int seconds) {
    return std::max(cwmp::sys::real_duration(std::chrono::seconds{seconds}), std::chrono::milliseconds{1});
}

// The TLS counterparts of sock_recv and sock_send, with their results.
int tls_recv(Connection& c, std::span<char> buf, int timeout) {
    const int n = c.tls.read(buf.first(buf.size() - 1), real_seconds(timeout));
    if (n == cwmp::tls::kTimeout) {
        CPE_LOG(kLog, 1, "recv timeout\n");
        return -4;
    }
    if (n < 0) {
        if (!c.ending) CPE_LOG(kLog, 1, "TLS receive from the ACS failed: %s\n", c.tls.last_error().c_str());
        return -1;
    }
    buf[static_cast<std::size_t>(n)] = '\0';
    return n;
}

int tls_send(Connection& c, std::string_view text, int timeout) {
    const int rc = c.tls.write(text, real_seconds(timeout));
    if (rc == cwmp::tls::kTimeout) {
        CPE_LOG(kLog, 1, "send timeout\n");
        return -4;
    }
    if (rc != 0) {
        CPE_LOG(kLog, 1, "TLS send to the ACS failed: %s\n", c.tls.last_error().c_str());
        return -1;
    }
    return 0;
}

int poll_for(int fd, short events, int timeout_seconds) {
    const auto real = cwmp::sys::real_duration(std::chrono::seconds{timeout_seconds});
    pollfd p{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(real.count(), 1)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return rc;
        return (p.revents & (events | POLLERR | POLLHUP)) != 0 ? 1 : -1;
    }
}

bool set_blocking(int fd, bool blocking) {
    int nb = blocking ? 0 : 1;
    return ::ioctl(fd, FIONBIO, &nb) == 0;
}

void log_thread_failure(const char* thread, const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again)
        CPE_LOG(kLog, 1, "pthread_create(%s) failure, show cause: ? too much thread numbers.\n", thread);
    else if (e.code() == std::errc::invalid_argument)
        CPE_LOG(kLog, 1, "pthread_create(%s) failure, show cause: ? thread id illegality.\n", thread);
    else
        CPE_LOG(kLog, 1, "pthread_create(%s) failure, show cause: ? unknown.\n", thread);
}

// Receive thread: each receive fills one free buffer, which goes to the
// receive queue for the handler. When a link ends (the peer closed it, a
// receive failed or timed out) the handler hears of it from an empty text,
// and the thread waits for a new link or the end of the session.
void func_recv(std::shared_ptr<Connection> c) {
    c->sem_recv_GO.wait();
    int link = 0;
    while (c->next_link(link)) {
        std::unique_ptr<qbuf_node> buf = empty_qbuf_list.get_buf();
        if (!buf) {
            CPE_LOG(kLog, 1, "get qbuf from empty_qbuf_head failure.\n");
            cwmp::sys::sleep_for(std::chrono::microseconds{30});
            continue;
        }
        // Not cleared first: the receive ends the text with a NUL itself.
        auto data = buf->get_data();
        const int n = c->tls.is_tls() ? tls_recv(*c, data.first(kRecvLimit + 1), kIoTimeout)
                                      : sock_recv(c->fd.get(), data.first(kRecvLimit + 1), kIoTimeout, 0);
        if (c->ending) {
            empty_qbuf_list.append_buf(std::move(buf));
            break;
        }
        if (n > 0) {
            recv_qbuf_list.append_buf(std::move(buf));
            CPE_LOG(kLog, 4, "post SEM_RECV.\n");
            SEM_RECV.post();
            continue;
        }
        if (c->replacing(link)) {
            // The handler ends this link itself: nothing to report.
            empty_qbuf_list.append_buf(std::move(buf));
        } else {
            // A failed or timed-out receive, or a peer that closed: the
            // handler learns of it from the empty text.
            data[0] = '\0';
            if (n == 0 && !c->shut_here) c->peer_closed = true;
            recv_qbuf_list.append_buf(std::move(buf));
            CPE_LOG(kLog, 4, "post SEM_RECV.\n");
            SEM_RECV.post();
        }
        c->leave_link(link);
    }
    SEM_RECV.post();  // a handler still waiting wakes
    c->sem_goodbye_pthread.post();
    if (c->recv_thread_flag) {
        // No send thread exists to clean up.
        destroy_comm_modules_res();
        SEM_CONNECTED.post();
    }
}

// Send thread: writes every buffer the handler queues; at the end of the
// session it closes the connection and gives the session token back.
void func_send(std::shared_ptr<Connection> c) {
    c->recv_thread_flag = false;
    send_success = -1;
    c->sem_recv_GO.post();
    while (!c->stop) {
        CPE_LOG(kLog, 4, "wait SEM_SEND.\n");
        SEM_SEND.wait();
        send_success = -1;
        std::unique_ptr<qbuf_node> buf = send_qbuf_list.get_buf();
        if (!buf) {
            c->stop = true;
            break;
        }
        if (buf->text().empty()) {
            c->stop = true;
        } else {
            const int rc = c->tls.is_tls() ? tls_send(*c, buf->text(), kIoTimeout)
                                           : sock_send(c->fd.get(), buf->text(), kIoTimeout, 0);
            send_success = rc;
            if (rc != 0) {
                CPE_LOG(kLog, 1, "send data error.\n");
                // The handler hears of it from the receive side.
                c->shut_reading();
            } else {
                CPE_LOG(kLog, 4, "send data successful.\n");
            }
        }
        empty_qbuf_list.append_buf(std::move(buf));
        CPE_LOG(kLog, 4, "release qbuf to empty_qbuf_head ok.\n");
        c->note_done();
    }
    c->note_sender_stopped();
    c->sem_goodbye_pthread.wait();
    SEM_HANDLER_ABORT.wait();
    destroy_comm_modules_res();
    SEM_CONNECTED.post();
    CPE_LOG(kLog, 4, "comm stop.\n");
}

// Session start step: state reset, queues emptied, URL parsed, socket made.
// The URL of the next session only (a temporary redirect); empty: the
// configured one. Set by the handler that was redirected, taken by main.
cwmp::Mutex g_once_url_lock;  // a leaf
std::string g_once_url GUARDED_BY(g_once_url_lock);

std::string take_once_url() {
    cwmp::MutexLock lk(g_once_url_lock);
    return std::exchange(g_once_url, std::string());
}

int address_family(const std::string& address) { return address.find(':') != std::string::npos ? AF_INET6 : AF_INET; }

// A TCP socket of the target's address family into c.fd.
bool make_socket(Connection& c) {
    c.fd.reset(::socket(address_family(c.target.address), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!c.fd) {
        CPE_LOG(kLog, 1, "socket() failure.\n");
        return false;
    }
    CPE_LOG(kLog, 4, "socket() ok.\n");
    return true;
}

bool init_comm(const std::shared_ptr<Connection>& c) {
    (void)reset_sys_sem();
    while (send_qbuf_list.node_move(empty_qbuf_list) == 0) {
    }
    while (recv_qbuf_list.node_move(empty_qbuf_list) == 0) {
    }
    CPE_LOG(kLog, 4, "buf_queue_reset() ok.\n");
    // The ACS's URL and credentials as the store holds them now: the ACS,
    // the local queue or the router may have changed them since the last
    // session.
    cwmp::runtime::refresh_acs_settings();
    agent_conf_record conf{};
    (void)get_agent_conf(&conf);
    CPE_LOG(kLog, 4, "get agent conf ok.\n");
    std::string url = take_once_url();
    if (url.empty()) url = cwmp::text::view(conf.acs_url);
    if (cwmp::session::load_acs_connection(url) != 0) {
        CPE_LOG(kLog, 1, "dev_get_acs_ip_path() failure.\n");
        return false;
    }
    CPE_LOG(kLog, 4, "dev_get_acs_ip_path() ok. conn_mode_flag is %d.\n", conn_mode_flag);
    c->target.address = cwmp::session::acs_address();
    c->target.port = std::atoi(http_port.c_str());
    if (conn_mode_flag == -1 && no_port_flag == 1) c->target.port = 80;
    c->target.tls = conn_mode_flag == 1;
    // The name the ACS's certificate must carry.
    if (const auto parsed = cwmp::session::parse_acs_url(url)) c->target.host = parsed->host;
    return make_socket(*c);
}

// https: TCP, then the TLS handshake, which verifies the ACS before the
// session sends anything.
bool connect_tls(Connection& c) {
    if (init_socket_http_mode(c.target.address, c.target.port, c.fd.get()) != 0) {
        CPE_LOG(kLog, 1, "init HTTPS failure.\n");
        return false;
    }
    auto hs = cwmp::tls::Handshake::run(std::move(c.fd), c.target.host, cwmp::session::tls_credentials(),
                                        real_seconds(kConnectTimeout));
    if (!hs) {
        CPE_LOG(kLog, 1, "HTTPS connection to the ACS %s refused: %s\n", c.target.host.c_str(),
                hs.reason.c_str());
        return false;
    }
    c.tls = std::move(hs.stream);
    conn_mode = 1;
    CPE_LOG(kLog, 4, "init HTTPS ok.\n");
    return true;
}

bool connect_auth(Connection& c) {
    switch (conn_mode_flag) {
    case 0:
    case -1: {
        if (init_socket_http_mode(c.target.address, c.target.port, c.fd.get()) != 0) {
            CPE_LOG(kLog, 1, "init HTTP failure.\n");
            return false;
        }
        CPE_LOG(kLog, 4, "init HTTP ok.\n");
        return true;
    }
    case 1:
        return connect_tls(c);
    default:
        CPE_LOG(kLog, 1, "conn flag error.\n");
        return false;
    }
}

// A new link to the session's target (handler thread, while neither
// transport thread uses the link): socket, connect, and for https the
// handshake with its checks.
bool open_link(Connection& c) {
    if (!make_socket(c)) return false;
    if (!c.target.tls) {
        if (init_socket_http_mode(c.target.address, c.target.port, c.fd.get()) != 0) {
            CPE_LOG(kLog, 1, "init HTTP failure.\n");
            return false;
        }
        return true;
    }
    return connect_tls(c);
}

bool start_threads(const std::shared_ptr<Connection>& c) {
    try {
        cwmp::run_detached([c] { func_recv(c); });
    } catch (const std::system_error& e) {
        log_thread_failure("p_recv", e);
        return false;
    }
    c->recv_thread_flag = true;
    try {
        cwmp::run_detached([c] { func_send(c); });
    } catch (const std::system_error& e) {
        log_thread_failure("p_send", e);
        c->stop = true;
        c->sem_recv_GO.post();
        return false;
    }
    CPE_LOG(kLog, 4, "pthread_create(p_send) ok. comm start.\n");
    return true;
}

}  // namespace

int start_comm() {
    SEM_CONNECTED.wait();
    auto c = std::make_shared<Connection>();
    {
        cwmp::MutexLock lk(g_conn_mutex);
        g_conn = c;
    }
    conn_mode = 0;
    if (init_comm(c) && connect_auth(*c) && start_threads(c)) return 0;
    (void)post_retry();
    if (!c->recv_thread_flag) {
        destroy_comm_modules_res();
        SEM_CONNECTED.post();
    }
    return -1;
}

int destroy_comm_modules_res() {
    if (auto c = current()) {
        c->fd.reset();
        c->tls.close();
    }
    return 0;
}

int init_socket_http_mode(const std::string& ip, int port, int fd) {
    CPE_LOG(kLog, 4, "The http_port: %d\n", port);
    CPE_LOG(kLog, 4, "set HTTP port and ip.\n");
    if (!set_blocking(fd, false)) {
        CPE_LOG(kLog, 1, "ioctl error.\n");
        return -1;
    }
    // An IPv4 address, or an IPv6 one (the socket is of its family).
    sockaddr_storage storage{};
    socklen_t addr_len = 0;
    bool ok = port > 0 && port <= 65535;
    if (ok && ip.find(':') == std::string::npos) {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<std::uint16_t>(port));
        ok = ::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1;
        addr_len = sizeof *a4;
    } else if (ok) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<std::uint16_t>(port));
        ok = ::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1;
        addr_len = sizeof *a6;
    }
    if (!ok) {
        CPE_LOG(kLog, 4, "Network is unreachable.\n");
        // Each failure also names where to and the system's reason.
        CPE_LOG(kLog, 1, "Can't connect to %s port %d: %s\n", ip.c_str(), port, "not an IPv4 address and port");
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), addr_len) == 0) {
        CPE_LOG(kLog, 4, "TCP connected\n");
    } else if (errno != EINPROGRESS) {
        const int err = errno;
        CPE_LOG(kLog, 4, "Network is unreachable.\n");
        CPE_LOG(kLog, 1, "Can't connect to %s port %d: %s\n", ip.c_str(), port, std::strerror(err));
        return -1;
    } else {
        const int rc = poll_for(fd, POLLOUT, kConnectTimeout);
        if (rc == 0) {
            CPE_LOG(kLog, 1, "Connect Timeout\n");
            const std::string reason = std::string(std::strerror(ETIMEDOUT)) + " (no answer in " +
                                       std::to_string(kConnectTimeout) + " s)";
            CPE_LOG(kLog, 1, "Can't connect to %s port %d: %s\n", ip.c_str(), port, reason.c_str());
            return -1;
        }
        const int poll_errno = errno;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (rc < 0 || err != 0) {
            CPE_LOG(kLog, 1, "error\n");
            // The socket's pending error says why; a failed wait has its own.
            CPE_LOG(kLog, 1, "Can't connect to %s port %d: %s\n", ip.c_str(), port,
                    std::strerror(err != 0 ? err : poll_errno != 0 ? poll_errno : EIO));
            return -1;
        }
        CPE_LOG(kLog, 4, "In select()\n");
    }
    if (!set_blocking(fd, true)) {
        CPE_LOG(kLog, 1, "ioctl error\n");
        return -1;
    }
    return 0;
}

int sock_send(int fd, std::string_view text, int timeout, int mode) {
    const int ready = poll_for(fd, POLLOUT, timeout);
    if (ready == 0) {
        CPE_LOG(kLog, 1, "send timeout\n");
        return -4;
    }
    if (ready < 0) {
        CPE_LOG(kLog, 1, "FD_ISSET error\n");
        return -3;
    }
    if (mode == 1) return -2;
    while (!text.empty()) {
        // A peer that closed must not end the process with SIGPIPE.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int sock_recv(int fd, std::span<char> buf, int timeout, int mode) {
    if (buf.empty()) return -1;
    const int ready = poll_for(fd, POLLIN, timeout);
    if (ready == 0) {
        CPE_LOG(kLog, 1, "recv timeout\n");
        return -4;
    }
    if (ready < 0) {
        CPE_LOG(kLog, 1, "FD_ISSET error\n");
        return -3;
    }
    if (mode == 1) return -2;
    ssize_t n;
    do {
        n = ::recv(fd, buf.data(), buf.size() - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    buf[static_cast<std::size_t>(n)] = '\0';
    return static_cast<int>(n);
}

int get_random_time(int low, int high) {
    if (high <= low) return low;
    if (const auto source = random_source.load()) return std::clamp(source(low, high), low, high);
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> dist(low, high);
    return dist(gen);
}

int my_pow(int base, int n) {
    if (n <= 0) return 1;
    if (base == 0 || base == 1) return base;
    if (base == -1) return (n % 2 == 0) ? 1 : -1;
    // |base| >= 2: the magnitude saturates within 32 steps; the sign is
    // that of the exact result.
    const bool negative = base < 0 && n % 2 == 1;
    const long long b = base < 0 ? -static_cast<long long>(base) : base;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long r = 1;
    for (int i = 0; i < n; ++i) {
        r *= b;
        if (r >= limit) return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -r : r);
}

int post_retry() {
    int n = inform_retry.load() + 1;
    inform_retry = n;
    int interval;
    if (n <= 10) {
        const int raw = get_random_time(5 * my_pow(2, n - 1), 10 * my_pow(2, n - 1));
        if (n == 10) final_retry_interval = raw;
        interval = cwmp::session::retry_wait_for(n, raw);
    } else {
        inform_retry = 10;
        n = 10;
        interval = cwmp::session::retry_wait_for(11, final_retry_interval.load());
    }
    retry_interval = interval;
    CPE_LOG(kLog, 4, "inform_retry = %d, retry_interval = %d, final_retry_interval = %d\n", inform_retry.load(),
            interval, final_retry_interval.load());
    (void)add_event("M RETRY CONNECT", "");
    SEM_INFORM.post();
    return 0;
}

namespace cwmp::session {

void set_random_source(RandomSource source) { random_source = source; }

int retry_wait_for(int n, int raw_interval) {
    if (n == 1) return 5;
    if (n == 2) return 11;
    return raw_interval > 10 ? raw_interval - 5 : raw_interval;
}

void note_message_queued() {
    if (auto c = current()) c->note_queued();
}

void wait_sends_done() {
    if (auto c = current()) c->wait_sends_done();
}

bool peer_closed() {
    auto c = current();
    if (!c) return false;
    if (c->peer_closed) return true;
    // The end of the stream may be in the socket before the receive thread
    // has read up to it: a peer that closed right after its message.
    const int fd = c->tls.is_tls() ? c->tls.fd() : c->fd.get();
    if (fd < 0 || c->shut_here) return false;
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

bool reconnect_transport() {
    auto c = current();
    if (!c || c->ending || c->stop) return false;
    // Nothing queued is left unsent on the old link.
    c->wait_sends_done();
    int old;
    {
        cwmp::MutexLock lk(c->m);
        old = c->link;
        c->relinking = true;
    }
    // The receive thread leaves the old link (at once, if it still reads).
    c->shut_reading();
    {
        cwmp::MutexLock lk(c->m);
        while (c->link_left != old && !c->stop && !c->ending) c->cv.wait(c->m);
    }
    // What it still queued from the old link (the empty text of its end,
    // say) is of no use now.
    while (auto b = recv_qbuf_list.get_buf()) {
        empty_qbuf_list.append_buf(std::move(b));
        (void)SEM_RECV.try_wait();
    }
    c->fd.reset();
    c->tls.close();
    c->peer_closed = false;
    c->shut_here = false;
    CPE_LOG(kLog, 4, "Opening a new connection to the ACS for the session\n");
    const bool opened = open_link(*c);
    {
        cwmp::MutexLock lk(c->m);
        c->relinking = false;
        if (opened) ++c->link;
    }
    c->cv.notify_all();
    return opened;
}

void stop_transport() {
    if (auto c = current()) {
        c->ending = true;
        c->stop_reading();
    }
}

}  // namespace cwmp::session

namespace cwmp::session {
void use_acs_url_once(std::string url) {
    cwmp::MutexLock lk(g_once_url_lock);
    g_once_url = std::move(url);
}

cwmp::tls::Credentials tls_credentials() {
    auto resolve = [](const char* slot) {
        const std::string path(slot, strnlen(slot, cwmp::datamodel::kSlotSize));
        return path.empty() ? path : cwmp::sys::root_path(path);
    };
    return cwmp::tls::Credentials{resolve(ca_cert_path), resolve(client_cert_path), resolve(client_key_path)};
}
}  // namespace cwmp::session
