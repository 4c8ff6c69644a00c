// The boundary between the agent and its TLS module (libcpe_tls.so, built
// from tls/openssl_channel.cpp), the only code that uses OpenSSL. The agent
// loads the module on its first TLS handshake (tls/stream.cpp), so an agent
// that only ever talks plain http never maps the library.
//
// Both sides are built by the same compiler from this header, so the
// interface is C++ classes; the one symbol looked up is extern "C". No
// exception crosses it: every call is noexcept and the module catches at its
// edge.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>

#include "tls/stream.h"

namespace cwmp::tls {

using Clock = std::chrono::steady_clock;

// Bumped on every change of the classes below: a module of another version
// is refused instead of called.
inline constexpr unsigned kModuleInterface = 2;

// The name the module exports: const Connector* (unsigned interface),
// null when the module does not speak that interface version.
inline constexpr const char* kModuleEntry = "cpe_tls_connector";
extern "C" {
using ModuleEntry = const void* (*)(unsigned interface);
}

// One TLS connection over a socket the caller owns (and closes after
// close()). Threads as for Stream: one read and one write at a time; every
// library call under the channel's lock, waiting for the socket outside it.
class Channel {
public:
    virtual ~Channel() = default;
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Up to buf.size() bytes: their count, kClosed, kError or kTimeout.
    virtual int read(std::span<char> buf, Clock::time_point deadline) noexcept = 0;
    // All of data: 0, kError or kTimeout.
    virtual int write(std::string_view data, Clock::time_point deadline) noexcept = 0;
    // A best-effort close_notify (not after a fatal error), then the
    // connection object is freed. Once, with no read or write running.
    virtual void close() noexcept = 0;
    // Why the last call failed, or "".
    virtual std::string last_error() const noexcept = 0;
    // After a read gave kClosed: whether the peer ended with close_notify. An
    // end without it may be a connection cut by someone else (an injected
    // FIN), so a body whose length only the end tells is not whole.
    virtual bool closed_cleanly() const noexcept = 0;
};

// What a handshake gives: an open channel, or why not.
struct ChannelResult {
    std::unique_ptr<Channel> channel;
    std::string reason;
    bool certificate_refused = false;
};

// The module's handshake.
class Connector {
public:
    // The client handshake over the connected non-blocking socket fd, with
    // the checks of Handshake::run. fd stays the caller's.
    virtual void handshake(int fd, std::string_view host, const Credentials& creds,
                           std::chrono::milliseconds timeout, ChannelResult& out) const noexcept = 0;

protected:
    ~Connector() = default;
};

enum class Ready { Yes, Timeout, Error };

// Waits until fd is ready for events or the deadline passes.
inline Ready wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const long long ms = std::clamp<long long>(left.count(), 0, INT_MAX);
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(ms));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return Ready::Error;
        // A hang-up or socket error: the next call reports it.
        return rc > 0 ? Ready::Yes : Ready::Timeout;
    }
}

}  // namespace cwmp::tls
