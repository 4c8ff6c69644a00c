// The byte stream to a file server. Downloads and uploads reach the server
// only through this class, so that an encrypted stream can take the place of
// the plain socket without touching the transfer code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file.h"
#include "tls/stream.h"

namespace cwmp::transfer {

class FileStream {
public:
    virtual ~FileStream() = default;
    // Connects to ip:port (IPv4 dotted or IPv6 text) within the agent's
    // connect limit.
    virtual bool connect(const std::string& ip, int port) = 0;
    // Sends all of text within timeout seconds: 0, -1 error, -4 timeout,
    // -3 not writable (the codes of sock_send).
    virtual int write(std::string_view text, int timeout) = 0;
    // Waits up to timeout seconds, then one receive of at most
    // buf.size() - 1 bytes, NUL-terminated: the byte count (0 when the
    // server closed), -1 error, -4 timeout, -3 not readable (the codes of
    // sock_recv).
    virtual int read(std::span<char> buf, int timeout) = 0;
    // After a failed connect: true when the server's certificate was refused.
    virtual bool certificate_refused() const { return false; }
    // After a read gave 0: whether the server ended properly (over TLS, with
    // close_notify); an end without it may be a cut, not the end of a body.
    virtual bool closed_cleanly() const { return true; }
};

// A stream over a TCP socket of its own.
class PlainStream final : public FileStream {
public:
    bool connect(const std::string& ip, int port) override;
    int write(std::string_view text, int timeout) override;
    int read(std::span<char> buf, int timeout) override;

private:
    cwmp::UniqueFd fd_;
};

// TLS over a TCP socket of its own: the server's certificate is verified
// against the agent's CA file, and its name against the URL's host, before
// anything is sent; the client certificate is presented when configured.
class TlsStream final : public FileStream {
public:
    explicit TlsStream(std::string host) : host_(std::move(host)) {}
    bool connect(const std::string& ip, int port) override;
    int write(std::string_view text, int timeout) override;
    int read(std::span<char> buf, int timeout) override;
    bool certificate_refused() const override { return refused_; }
    bool closed_cleanly() const override { return stream_.closed_cleanly(); }

private:
    std::string host_;
    cwmp::tls::Stream stream_;
    bool refused_ = false;
};

// Makes the stream for a URL's scheme (0 "http://", 1 "https://", -1 none)
// and host name; nullptr when the scheme is not carried (the transfer then
// fails at its connection step).
using StreamFactory = std::function<std::unique_ptr<FileStream>(int mode_flag, const std::string& host)>;

// Installs the factory for "https://" URLs (nullptr: none, such URLs fail;
// the agent installs one making a TlsStream at start-up). Called before the
// first session.
void set_secure_stream_factory(StreamFactory factory);

std::unique_ptr<FileStream> open_file_stream(int mode_flag, const std::string& host);

// Where a file server is: the parts of its URL and its address.
struct FileServer {
    int mode = -1;     // 0 "http://", 1 "https://", -1 none
    std::string host;  // as written in the URL, an IPv6 literal without its brackets (the name TLS checks)
    std::string host_field;  // the Host header: host, an IPv6 literal in brackets as a URL writes it
    std::string ip;    // the address: IPv4 dotted or IPv6 text
    int port = 80;
    std::string path;  // from the first "/" after the host, query included; at least "/"
};
// Splits the URL and resolves its host (its first IPv4 address, else its
// first IPv6 one), leaving the ACS session's own connection state alone (a
// transfer may run while a session is open);
// nullopt when the URL has no host, a port that is not a number from 1 to
// 65535, or a host that does not resolve.
std::optional<FileServer> file_server_of(std::string_view url);

// A URL goes into the request line as it is: false when it holds a blank or
// a control character.
bool clean_url(std::string_view url);

}  // namespace cwmp::transfer
