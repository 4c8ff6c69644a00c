// The byte stream to a file server. Downloads and uploads reach the server
// only through this class, so that an encrypted stream can take the place of
// the plain socket without touching the transfer code.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/file.h"

namespace cwmp::transfer {

class FileStream {
public:
    virtual ~FileStream() = default;
    // Connects to ip:port (dotted IPv4) within the agent's connect limit.
    virtual bool connect(const std::string& ip, int port) = 0;
    // Sends all of text within timeout seconds: 0, -1 error, -4 timeout,
    // -3 not writable (the codes of sock_send).
    virtual int write(std::string_view text, int timeout) = 0;
    // Waits up to timeout seconds, then one receive of at most
    // buf.size() - 1 bytes, NUL-terminated: the byte count (0 when the
    // server closed), -1 error, -4 timeout, -3 not readable (the codes of
    // sock_recv).
    virtual int read(std::span<char> buf, int timeout) = 0;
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

// Makes the stream for a URL's scheme (0 "http://", 1 "https://", -1 none)
// and host name; nullptr when the scheme is not carried (the transfer then
// fails at its connection step).
using StreamFactory = std::function<std::unique_ptr<FileStream>(int mode_flag, const std::string& host)>;

// Installs the factory for "https://" URLs (nullptr: none, such URLs fail).
// Called at start-up, before the first session.
void set_secure_stream_factory(StreamFactory factory);

std::unique_ptr<FileStream> open_file_stream(int mode_flag, const std::string& host);

}  // namespace cwmp::transfer
