/*
 * Carries the bytes to a file server through the FileStream interface: PlainStream over its own
 * TCP socket, and TlsStream, which completes a handshake before anything is sent. open_file_stream
 * makes a PlainStream for every mode but https. For https it asks the factory installed by
 * set_secure_stream_factory, which is guarded by a leaf mutex because start-up sets it while any
 * thread may read it. A caller splits and resolves the URL with file_server_of, opens the stream
 * for the server's mode and host, then connects to its ip and port before writing or reading. Both
 * write and read give -1 on a stream that never connected.
 */
#include "transfer/file_stream.h"

#include <algorithm>
#include <sys/socket.h>

#include "base/mutex.h"
#include "base/sys.h"
#include "base/text.h"
#include "runtime/logger.h"
#include "session/acs_url.h"
#include "session/comm.h"

namespace cwmp::transfer {

namespace {

constexpr cwmp::LogSite kLog{8, "file_stream.c"};

// Installed at start-up (main), read by whichever thread opens a stream.
cwmp::Mutex factory_lock;  // a leaf
StreamFactory secure_factory GUARDED_BY(factory_lock);

constexpr int kConnectSeconds = 30;

// Seconds on the agent's clock as real time, at least a millisecond.
std::chrono::milliseconds real_duration_of(int seconds) {
    // The clamp keeps a very short conversion from giving a zero wait.
    return std::max(cwmp::sys::real_duration(std::chrono::seconds{seconds}), std::chrono::milliseconds{1});
}

// A TCP socket of the address's family.
cwmp::UniqueFd tcp_socket_for(const std::string& ip) {
    // Dotted IPv4 text never holds a colon, so any colon means IPv6 text.
    const int family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    return cwmp::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

}  // namespace

bool PlainStream::connect(const std::string& ip, int port) {
    fd_ = tcp_socket_for(ip);
    if (!fd_) return false;
    if (init_socket_http_mode(ip, port, fd_.get()) != 0) {
        // Resetting closes the half-set-up socket, so a later write or read finds no fd and gives
        // -1.
        fd_.reset();
        return false;
    }
    return true;
}

int PlainStream::write(std::string_view text, int timeout) {
    if (!fd_) return -1;
    return sock_send(fd_.get(), text, timeout, 0);
}

int PlainStream::read(std::span<char> buf, int timeout) {
    if (!fd_) return -1;
    return sock_recv(fd_.get(), buf, timeout, 0);
}

bool TlsStream::connect(const std::string& ip, int port) {
    // Cleared on each attempt so certificate_refused reports only this connect.
    refused_ = false;
    cwmp::UniqueFd fd = tcp_socket_for(ip);
    if (!fd || init_socket_http_mode(ip, port, fd.get()) != 0) return false;
    // The socket moves into the handshake; host_ is the name the server's certificate is checked
    // against.
    auto hs = cwmp::tls::Handshake::run(std::move(fd), host_, cwmp::session::tls_credentials(),
                                        real_duration_of(kConnectSeconds));
    if (!hs) {
        refused_ = hs.certificate_refused;
        CPE_LOG(kLog, 1, "HTTPS connection to the file server %s refused: %s\n", host_.c_str(), hs.reason.c_str());
        return false;
    }
    stream_ = std::move(hs.stream);
    return true;
}

int TlsStream::write(std::string_view text, int timeout) {
    if (!stream_.is_open()) return -1;
    const int rc = stream_.write(text, real_duration_of(timeout));
    // The TLS timeout is mapped to -4, the timeout code sock_send uses, so callers handle both
    // streams alike.
    if (rc == cwmp::tls::kTimeout) return -4;
    if (rc != 0) {
        CPE_LOG(kLog, 1, "TLS send to the file server failed: %s\n", stream_.last_error().c_str());
        return -1;
    }
    return 0;
}

int TlsStream::read(std::span<char> buf, int timeout) {
    if (!stream_.is_open() || buf.empty()) return -1;
    // At most size - 1 bytes are read so that buf[n] always has room for the terminator: a
    // 4096-byte buffer takes up to 4095.
    const int n = stream_.read(buf.first(buf.size() - 1), real_duration_of(timeout));
    if (n == cwmp::tls::kTimeout) return -4;
    if (n < 0) {
        CPE_LOG(kLog, 1, "TLS receive from the file server failed: %s\n", stream_.last_error().c_str());
        return -1;
    }
    buf[static_cast<std::size_t>(n)] = '\0';
    return n;
}

std::optional<FileServer> file_server_of(std::string_view url) {
    const auto u = cwmp::session::parse_acs_url(url);
    if (!u) return std::nullopt;
    // The port text must be a port number whole: "80x" is no port.
    if (u->port.empty() || u->port.size() > 5 || u->port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    FileServer s;
    s.mode = u->mode_flag;
    s.host = u->host;
    // IPv6 literals get their brackets back for the Host header.
    s.host_field = u->ipv6_literal ? "[" + u->host + "]" : u->host;
    s.path = u->path;
    s.port = cwmp::text::to_int(u->port);
    // Five digits still allow up to 99999, and "0" passes the digit test, so the range is checked
    // here.
    if (s.port <= 0 || s.port > 65535) return std::nullopt;
    // Resolution comes last, only once the URL's parts have passed.
    const auto ip = cwmp::session::resolve_address(u->host);
    if (!ip) return std::nullopt;
    s.ip = *ip;
    return s;
}

bool clean_url(std::string_view url) {
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return true;
}

void set_secure_stream_factory(StreamFactory factory) {
    cwmp::MutexLock lk(factory_lock);
    secure_factory = std::move(factory);
}

std::unique_ptr<FileStream> open_file_stream(int mode_flag, const std::string& host) {
    if (mode_flag == 1) {
        StreamFactory f;
        {
            cwmp::MutexLock lk(factory_lock);
            // The factory is copied under the lock and called outside it, so no other work runs
            // while this leaf lock is held.
            f = secure_factory;
        }
        // An empty factory gives nullptr, and the transfer then fails at its connection step.
        return f ? f(mode_flag, host) : nullptr;
    }
    return std::make_unique<PlainStream>();
}

}  // namespace cwmp::transfer
