// A connected byte stream to a peer that reads and writes alike whether it is
// a plain TCP socket or TLS over one, so that the session transport and the
// file transfers use one set of calls for http and https URLs.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/file.h"

namespace cwmp::tls {

// Results of read and write besides a byte count.
inline constexpr int kClosed = 0;    // read: the peer closed the stream
inline constexpr int kError = -1;    // the stream failed; last_error() says why
inline constexpr int kTimeout = -4;  // nothing could move within the time given

// What the agent trusts and how it identifies itself.
struct Credentials {
    std::string ca_file;    // trusted CA certificates (PEM); empty: the system's store
    std::string cert_file;  // client certificate chain (PEM), presented when it
    std::string key_file;   // and its key both exist
};

// One connection. Threads: one read and one write may run at the same time
// from two threads (the session's receive and send threads); every other
// call, and two reads or two writes at once, must not overlap. For TLS every
// call into the library is made under one lock with the socket non-blocking;
// waiting for the socket happens outside the lock, so a waiting reader never
// holds up a writer or the other way round.
class Stream {
public:
    Stream();  // not connected
    ~Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;

    // A plain TCP connection over a connected socket.
    static Stream plain(UniqueFd fd);

    // Up to buf.size() bytes: their count, kClosed when the peer closed,
    // kError, or kTimeout when nothing arrived within timeout (real time).
    [[nodiscard]] int read(std::span<char> buf, std::chrono::milliseconds timeout);
    // All of data: 0, kError, or kTimeout when it could not all go within
    // timeout (real time, the whole write).
    [[nodiscard]] int write(std::string_view data, std::chrono::milliseconds timeout);
    // Ends reading at once: a read waiting now or later returns (kClosed or
    // kError). Safe while another thread reads or writes.
    void shutdown_read();
    // Closes the connection (TLS: a best-effort close_notify first).
    void close();

    int fd() const;
    bool is_tls() const;
    bool is_open() const;
    // Why the last read or write failed (TLS: the library's reason), or "".
    std::string last_error() const;
    // After a read gave kClosed: whether the end was a proper one (TLS: the
    // peer sent close_notify; plain TCP: always).
    bool closed_cleanly() const;

    struct Impl;

private:
    explicit Stream(std::unique_ptr<Impl> impl);
    friend struct Handshake;
    std::unique_ptr<Impl> impl_;
};

// Outcome of a TLS client handshake.
struct Handshake {
    Stream stream;       // open on success
    std::string reason;  // on failure: why, in words for the log
    // On failure: the server's certificate was refused (as opposed to a
    // connection, protocol or local set-up failure).
    bool certificate_refused = false;
    explicit operator bool() const { return stream.is_open(); }

    // Runs the handshake over the connected socket fd: TLS 1.2 or later, the
    // host name sent (SNI, unless host is an address) and checked against the
    // server's certificate, the chain verified against creds.ca_file (the
    // system's store when empty), the client certificate presented when its
    // files exist. No application byte is sent before the server has been
    // verified. timeout is real time for the whole handshake.
    static Handshake run(UniqueFd fd, std::string_view host, const Credentials& creds,
                         std::chrono::milliseconds timeout);
};

}  // namespace cwmp::tls
