#include "transfer/file_stream.h"

#include <sys/socket.h>

#include "base/mutex.h"
#include "base/text.h"
#include "session/acs_url.h"
#include "session/comm.h"

namespace cwmp::transfer {

namespace {

// Installed at start-up (main), read by whichever thread opens a stream.
cwmp::Mutex factory_lock;  // a leaf
StreamFactory secure_factory GUARDED_BY(factory_lock);

}  // namespace

bool PlainStream::connect(const std::string& ip, int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) return false;
    if (init_socket_http_mode(ip, port, fd_.get()) != 0) {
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

std::optional<FileServer> file_server_of(std::string_view url) {
    const auto u = cwmp::session::parse_acs_url(url);
    if (!u) return std::nullopt;
    // The port text must be a port number whole: "80x" is no port.
    if (u->port.empty() || u->port.size() > 5 || u->port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    FileServer s;
    s.mode = u->mode_flag;
    s.host = u->host;
    s.path = u->path;
    s.port = cwmp::text::to_int(u->port);
    if (s.port <= 0 || s.port > 65535) return std::nullopt;
    const auto ip = cwmp::session::resolve_ipv4(u->host);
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
            f = secure_factory;
        }
        return f ? f(mode_flag, host) : nullptr;
    }
    return std::make_unique<PlainStream>();
}

}  // namespace cwmp::transfer
