/*
 * Gives http and https connections one read/write interface, over either a plain non-blocking
 * socket or a TLS channel from a dynamically loaded module. Handshake::run checks its inputs,
 * makes the socket non-blocking, loads the module once per process and asks its connector for a
 * channel; on success the socket and channel go into a Stream's Impl. Each read or write fixes one
 * deadline at entry, then either hands it to the channel or loops over recv/send, waiting on the
 * socket with wait_fd between attempts. A plain stream keeps its error text in Impl under a mutex;
 * a TLS stream reads it from the channel until close() copies it across.
 */
#include "tls/stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/mutex.h"
#include "base/root_path.h"
#include "tls/channel.h"

// Where the build put the TLS module (agent/CMakeLists.txt).
#ifndef CPE_TLS_MODULE_PATH
#define CPE_TLS_MODULE_PATH "libcpe_tls.so"
#endif

namespace cwmp::tls {

namespace {

constexpr const char* kModuleFile = "libcpe_tls.so";

// Keeps the existing flags and adds O_NONBLOCK; false when either fcntl call fails.
bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The module to load: $CPE_TLS_MODULE; else libcpe_tls.so beside the
// program when there is one (an installed agent); else where the build put
// it.
std::string module_path() {
    // A set but empty variable is ignored, so the search falls through to the next choices.
    if (const char* env = std::getenv("CPE_TLS_MODULE"); env != nullptr && *env != '\0') return env;
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
    // readlink does not add a terminator, and a result as long as the buffer may be truncated, so
    // only shorter results are used.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof exe) {
        std::string beside(exe, static_cast<std::size_t>(n));
        // Keeps the directory with its trailing slash, e.g. "/usr/sbin/agent" becomes
        // "/usr/sbin/", and then "/usr/sbin/libcpe_tls.so".
        beside.erase(beside.rfind('/') + 1);
        beside += kModuleFile;
        if (::access(beside.c_str(), F_OK) == 0) return beside;
    }
    return CPE_TLS_MODULE_PATH;
}

struct Module {
    const Connector* connector = nullptr;  // null: not loaded, error says why
    std::string error;
};

Module load_module() {
    Module m;
    const std::string path = module_path();
    // Never unloaded: channels made by it live on in streams.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* e = ::dlerror();
        m.error = "the TLS module " + path + " cannot be loaded (" + (e != nullptr ? e : "unknown error") + ")";
        return m;
    }
    (void)::dlerror();
    auto entry = reinterpret_cast<ModuleEntry>(::dlsym(lib, kModuleEntry));
    if (entry == nullptr) {
        const char* e = ::dlerror();
        m.error = "the TLS module " + path + " has no " + kModuleEntry + " (" + (e != nullptr ? e : "null") + ")";
        ::dlclose(lib);
        return m;
    }
    // The entry point returns null for an interface it does not know, which is taken as a version
    // mismatch.
    m.connector = static_cast<const Connector*>(entry(kModuleInterface));
    if (m.connector == nullptr) {
        m.error = "the TLS module " + path + " was built for another version of the agent";
        ::dlclose(lib);
    }
    return m;
}

// Loaded once per process, by the first handshake (a function-local static
// is initialised once even when two threads get here together).
const Module& module() {
    // A load failure is cached too: later handshakes fail with the same error without trying
    // again.
    static const Module m = load_module();
    return m;
}

}  // namespace

struct Stream::Impl {
    UniqueFd fd;
    std::unique_ptr<Channel> tls;  // null: plain

    // A plain stream's error text (TLS: the channel keeps its own until the
    // stream is closed).
    mutable cwmp::Mutex m;
    std::string error GUARDED_BY(m);
};

Stream::Stream() = default;
Stream::~Stream() { close(); }
Stream::Stream(Stream&&) noexcept = default;
// Closes the current connection first, so a TLS channel gets its close() call before it is
// dropped.
Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        close();
        impl_ = std::move(o.impl_);
    }
    return *this;
}
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream Stream::plain(UniqueFd fd) {
    auto impl = std::make_unique<Impl>();
    // When the socket cannot be made non-blocking it is dropped, and the stream is not open.
    if (fd && !set_nonblocking(fd.get())) fd.reset();
    impl->fd = std::move(fd);
    return Stream(std::move(impl));
}

// impl_ is null in default-constructed and moved-from streams, so every query checks it.
int Stream::fd() const { return impl_ ? impl_->fd.get() : -1; }
bool Stream::is_tls() const { return impl_ && impl_->tls != nullptr; }
bool Stream::is_open() const { return impl_ && impl_->fd.valid(); }

std::string Stream::last_error() const {
    if (!impl_) return "";
    if (impl_->tls) return impl_->tls->last_error();
    cwmp::MutexLock lk(impl_->m);
    return impl_->error;
}

bool Stream::closed_cleanly() const { return !impl_ || !impl_->tls || impl_->tls->closed_cleanly(); }

int Stream::read(std::span<char> buf, std::chrono::milliseconds timeout) {
    if (!is_open() || buf.empty()) return kError;
    Impl& s = *impl_;
    // One deadline for the whole call, so EINTR retries and repeated waits cannot stretch the
    // timeout.
    const auto deadline = Clock::now() + timeout;
    if (s.tls) return s.tls->read(buf, deadline);
    for (;;) {
        const ssize_t n = ::recv(s.fd.get(), buf.data(), buf.size(), 0);
        // A return of 0 from recv (peer closed) passes through as kClosed.
        if (n >= 0) return static_cast<int>(std::min<ssize_t>(n, INT_MAX));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            cwmp::MutexLock lk(s.m);
            s.error = std::strerror(errno);
            return kError;
        }
        const Ready r = wait_fd(s.fd.get(), POLLIN, deadline);
        if (r == Ready::Timeout) return kTimeout;
        if (r == Ready::Error) return kError;
    }
}

int Stream::write(std::string_view data, std::chrono::milliseconds timeout) {
    if (!is_open()) return kError;
    Impl& s = *impl_;
    const auto deadline = Clock::now() + timeout;
    if (s.tls) return s.tls->write(data, deadline);
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal.
        const ssize_t n = ::send(s.fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // Partial sends are normal on a non-blocking socket; the rest is sent on the next
            // turn.
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            cwmp::MutexLock lk(s.m);
            s.error = n == 0 ? "nothing written" : std::strerror(errno);
            return kError;
        }
        const Ready r = wait_fd(s.fd.get(), POLLOUT, deadline);
        if (r == Ready::Timeout) return kTimeout;
        if (r == Ready::Error) return kError;
    }
    return 0;
}

void Stream::shutdown_read() {
    // Takes no lock, so it can run while another thread waits in read; a waiting recv then returns
    // 0.
    if (is_open()) ::shutdown(impl_->fd.get(), SHUT_RD);
}

void Stream::close() {
    if (!impl_) return;
    Impl& s = *impl_;
    if (s.tls) {
        // A best-effort close_notify (the channel knows whether one is
        // owed), before the socket goes; the last error stays readable.
        std::string last = s.tls->last_error();
        s.tls->close();
        s.tls.reset();
        cwmp::MutexLock lk(s.m);
        s.error = std::move(last);
    }
    s.fd.reset();
}

Handshake Handshake::run(UniqueFd fd, std::string_view host, const Credentials& creds,
                         std::chrono::milliseconds timeout) {
    Handshake out;
    // Leaves out.stream empty, so operator bool is false and only reason (and certificate_refused)
    // carry the outcome.
    auto fail = [&](std::string why) {
        out.reason = std::move(why);
        out.stream = Stream();
        return std::move(out);
    };
    if (!fd) return fail("no connection");
    if (host.empty()) return fail("no host name to check the certificate against");
    if (!set_nonblocking(fd.get())) return fail(std::string("cannot set the socket non-blocking: ") + std::strerror(errno));

    // The module is loaded here, on the first handshake, only after the inputs and the socket have
    // passed their checks.
    const Module& mod = module();
    if (mod.connector == nullptr) return fail(mod.error);
    ChannelResult r;
    mod.connector->handshake(fd.get(), host, creds, timeout, r);
    if (!r.channel) {
        out.certificate_refused = r.certificate_refused;
        return fail(r.reason.empty() ? "TLS handshake failed" : std::move(r.reason));
    }
    auto impl = std::make_unique<Stream::Impl>();
    // The socket moves into the stream only on success; on failure fd still owns it when run
    // returns.
    impl->fd = std::move(fd);
    impl->tls = std::move(r.channel);
    out.stream = Stream(std::move(impl));
    return out;
}

}  // namespace cwmp::tls
