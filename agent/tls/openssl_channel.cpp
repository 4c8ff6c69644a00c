// The TLS module (libcpe_tls.so): TLS connections with OpenSSL behind the
// interface of tls/channel.h. Loaded by the agent on its first handshake.

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/stat.h>

#include "base/mutex.h"
#include "tls/channel.h"

namespace cwmp::tls {

namespace {

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// The library writes with write(2): a peer that reset the connection would
// end the process with SIGPIPE. The signal is blocked for this thread while a
// library call runs, and one it raised is taken off again.
class SigpipeGuard {
public:
    SigpipeGuard() {
        const int saved = errno;
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
        errno = saved;
    }
    ~SigpipeGuard() {
        if (!blocked_) return;
        const int saved = errno;
        sigset_t pending;
        sigemptyset(&pending);
        if (!was_pending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{};
            while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
    bool blocked_ = false;
};

bool file_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first reason the library queued on this thread, or "".
std::string library_reason() {
    const unsigned long e = ERR_peek_error();
    if (e == 0) return "";
    const char* r = ERR_reason_error_string(e);
    return r != nullptr ? std::string(r) : "error " + std::to_string(e);
}

bool is_address(std::string_view host) {
    in_addr a4{};
    in6_addr a6{};
    const std::string h(host);
    return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

class OpensslChannel final : public Channel {
public:
    explicit OpensslChannel(int fd) : fd_(fd) {}
    // Frees without a close_notify: the owner calls close() for that (a
    // handshake that failed owes the peer none).
    ~OpensslChannel() override = default;

    int read(std::span<char> buf, Clock::time_point deadline) noexcept override {
        if (!ssl || buf.empty()) return kError;
        const std::size_t want = std::min<std::size_t>(buf.size(), INT_MAX);
        std::size_t got = 0;
        const int rc = drive([&](SSL* s) { return SSL_read_ex(s, buf.data(), want, &got); }, deadline, false);
        if (rc == 1) return static_cast<int>(got);
        return rc;
    }

    int write(std::string_view data, Clock::time_point deadline) noexcept override {
        if (!ssl) return kError;
        while (!data.empty()) {
            std::size_t put = 0;
            const int rc =
                drive([&](SSL* s) { return SSL_write_ex(s, data.data(), data.size(), &put); }, deadline, true);
            if (rc != 1) return rc;
            data.remove_prefix(std::min(put, data.size()));
        }
        return 0;
    }

    void close() noexcept override {
        cwmp::MutexLock lk(m);
        if (ssl && !failed) {
            // Tell the peer this is the end, without waiting for its answer.
            ERR_clear_error();
            SigpipeGuard guard;
            (void)SSL_shutdown(ssl.get());
        }
        ERR_clear_error();
        ssl.reset();
        ctx.reset();
    }

    std::string last_error() const noexcept override {
        try {
            cwmp::MutexLock lk(m);
            return error;
        } catch (...) {
            return {};
        }
    }

    bool closed_cleanly() const noexcept override {
        cwmp::MutexLock lk(m);
        return !unclean_end;
    }

    // Set up by the handshake, before the channel is shared.
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    std::unique_ptr<SSL, SslFree> ssl;

    // First certificate the verification refused, from the verify callback
    // (handshake only, one thread).
    int verify_error = X509_V_OK;
    int verify_depth = -1;

    // Every call on ssl, and the fields below, under this lock.
    mutable cwmp::Mutex m;
    bool failed GUARDED_BY(m) = false;  // a fatal TLS error: no close_notify afterwards
    bool unclean_end GUARDED_BY(m) = false;  // the peer's end came without close_notify
    std::string error GUARDED_BY(m);

    void set_error(std::string e) {
        cwmp::MutexLock lk(m);
        error = std::move(e);
    }
    std::string get_error() const {
        cwmp::MutexLock lk(m);
        return error;
    }

    // Runs op until it completes, the stream fails or the deadline passes:
    // 1, kClosed (when the peer closed), kError or kTimeout. An allocation
    // failure while recording the reason ends as kError.
    template <class Op>
    int drive(Op&& op, Clock::time_point deadline, bool closed_is_error) noexcept {
        try {
            for (;;) {
                const Want w = step(op);
                if (w == Want::Done) return 1;
                if (w == Want::Closed) {
                    if (!closed_is_error) return kClosed;
                    set_error("the peer closed the connection");
                    return kError;
                }
                if (w == Want::Failed) return kError;
                const Ready r = wait_fd(fd_, w == Want::Read ? POLLIN : POLLOUT, deadline);
                if (r == Ready::Timeout) return kTimeout;
                if (r == Ready::Error) return kError;
            }
        } catch (...) {
            return kError;
        }
    }

private:
    enum class Want { Done, Read, Write, Closed, Failed };

    // One non-blocking library call under the lock; what it waits for next.
    template <class Op>
    Want step(Op&& op) {
        cwmp::MutexLock lk(m);
        ERR_clear_error();
        SigpipeGuard guard;
        errno = 0;
        const int r = op(ssl.get());
        if (r == 1) return Want::Done;
        const int sys_errno = errno;
        switch (SSL_get_error(ssl.get(), r)) {
        case SSL_ERROR_WANT_READ:
            return Want::Read;
        case SSL_ERROR_WANT_WRITE:
            return Want::Write;
        case SSL_ERROR_ZERO_RETURN:
            return Want::Closed;
        case SSL_ERROR_SSL:
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                // Read as a close, as on plain TCP, but remembered: the HTTP
                // framing decides whether what came is whole.
                unclean_end = true;
                ERR_clear_error();
                return Want::Closed;
            }
            failed = true;
            error = library_reason();
            if (error.empty()) error = "TLS failure";
            return Want::Failed;
        case SSL_ERROR_SYSCALL:
            failed = true;
            error = library_reason();
            if (error.empty()) error = sys_errno != 0 ? std::strerror(sys_errno) : "connection closed";
            return Want::Failed;
        default:
            failed = true;
            error = library_reason();
            if (error.empty()) error = "TLS failure";
            return Want::Failed;
        }
    }

    int fd_;
};

int verify_callback(int ok, X509_STORE_CTX* store) {
    if (ok == 1) return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* ch = ssl != nullptr ? static_cast<OpensslChannel*>(SSL_get_app_data(ssl)) : nullptr;
    if (ch != nullptr && ch->verify_error == X509_V_OK) {
        ch->verify_error = X509_STORE_CTX_get_error(store);
        ch->verify_depth = X509_STORE_CTX_get_error_depth(store);
    }
    return ok;
}

// The reason a server certificate was refused, in words for the log.
std::string verify_reason(int code, int depth, std::string_view host) {
    const std::string which = depth > 0 ? "a CA certificate in the server's chain" : "the server's certificate";
    switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return which + " has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return which + " is not valid yet (check the clock)";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return "the server's certificate is self-signed and not in the trusted CA file";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "the server's certificate was issued by an unknown CA";
    case X509_V_ERR_HOSTNAME_MISMATCH:
        return "the server's certificate does not name the host " + std::string(host);
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "the server's certificate does not name the address " + std::string(host);
    case X509_V_ERR_CERT_REVOKED:
        return which + " has been revoked";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return which + " is not trusted (" + X509_verify_cert_error_string(code) + ")";
    case X509_V_ERR_INVALID_PURPOSE:
        return which + " is not meant for a TLS server";
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
        return which + " uses a key or signature too weak to trust";
    default:
        return which + " failed verification (" + X509_verify_cert_error_string(code) + ")";
    }
}

// Why a handshake failed that was not refused by our own verification.
std::string handshake_reason(const std::string& lib) {
    if (lib.find("certificate required") != std::string::npos)
        return "the server requires a client certificate (" + lib + ")";
    if (lib.find("bad certificate") != std::string::npos || lib.find("unknown ca") != std::string::npos ||
        lib.find("certificate unknown") != std::string::npos)
        return "the server refused the client certificate (" + lib + ")";
    if (lib.find("protocol version") != std::string::npos || lib.find("unsupported protocol") != std::string::npos)
        return "no common TLS version (1.2 or later) with the server (" + lib + ")";
    return "TLS handshake failed (" + lib + ")";
}

// The handshake proper; may throw (allocation), caught by the caller.
void run_handshake(int fd, std::string_view host, const Credentials& creds, std::chrono::milliseconds timeout,
                   ChannelResult& out) {
    auto fail = [&](std::string why) {
        out.channel.reset();
        out.reason = std::move(why);
    };

    ERR_clear_error();
    auto ch = std::make_unique<OpensslChannel>(fd);
    ch->ctx.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = ch->ctx.get();
    if (ctx == nullptr) return fail("TLS set-up failed (" + library_reason() + ")");
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return fail("TLS set-up failed (" + library_reason() + ")");
    // An end without close_notify reads as a close that the channel marks
    // unclean (closed_cleanly); the HTTP framing decides. No renegotiation.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    if (creds.ca_file.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            return fail("the system's CA store cannot be read (" + library_reason() + ")");
    } else if (!file_exists(creds.ca_file)) {
        return fail("the CA file " + creds.ca_file + " does not exist");
    } else if (SSL_CTX_load_verify_locations(ctx, creds.ca_file.c_str(), nullptr) != 1) {
        return fail("the CA file " + creds.ca_file + " cannot be used (" + library_reason() + ")");
    }
    if (file_exists(creds.cert_file) && file_exists(creds.key_file)) {
        if (SSL_CTX_use_certificate_chain_file(ctx, creds.cert_file.c_str()) != 1)
            return fail("the client certificate " + creds.cert_file + " cannot be used (" + library_reason() + ")");
        const std::string mismatch =
            "the client key " + creds.key_file + " does not match the certificate " + creds.cert_file;
        if (SSL_CTX_use_PrivateKey_file(ctx, creds.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            const std::string why = library_reason();
            if (why.find("mismatch") != std::string::npos) return fail(mismatch);
            return fail("the client key " + creds.key_file + " cannot be used (" + why + ")");
        }
        if (SSL_CTX_check_private_key(ctx) != 1) return fail(mismatch);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_callback);

    ch->ssl.reset(SSL_new(ctx));
    SSL* ssl = ch->ssl.get();
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) return fail("TLS set-up failed (" + library_reason() + ")");
    SSL_set_app_data(ssl, ch.get());
    const std::string h(host);
    if (is_address(h)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) != 1)
            return fail("TLS set-up failed for the address " + h);
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, h.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, h.c_str()) != 1)
            return fail("TLS set-up failed for the host name " + h);
    }

    const auto deadline = Clock::now() + timeout;
    const int rc = ch->drive([](SSL* s) { return SSL_connect(s); }, deadline, true);
    if (rc == kTimeout) return fail("TLS handshake timed out");
    if (rc != 1) {
        if (ch->verify_error != X509_V_OK) {
            out.certificate_refused = true;
            return fail(verify_reason(ch->verify_error, ch->verify_depth, h));
        }
        const long result = SSL_get_verify_result(ssl);
        if (result != X509_V_OK) {
            out.certificate_refused = true;
            return fail(verify_reason(static_cast<int>(result), 0, h));
        }
        return fail(handshake_reason(ch->get_error()));
    }
    // Belt and braces: a handshake that completed must have verified a
    // certificate.
    if (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr) {
        out.certificate_refused = true;
        return fail("the server presented no verifiable certificate");
    }
    ch->set_error("");
    SSL_set_app_data(ssl, nullptr);
    out.channel = std::move(ch);
}

class OpensslConnector final : public Connector {
public:
    void handshake(int fd, std::string_view host, const Credentials& creds, std::chrono::milliseconds timeout,
                   ChannelResult& out) const noexcept override {
        try {
            run_handshake(fd, host, creds, timeout, out);
        } catch (...) {
            // The channel (if any) is freed on the way out; no close_notify
            // is owed to a peer whose handshake never finished.
            out.channel.reset();
            out.certificate_refused = false;
            try {
                out.reason = "TLS set-up failed (out of memory)";
            } catch (...) {
                out.reason.clear();
            }
        }
        ERR_clear_error();
    }
};

const OpensslConnector g_connector;

}  // namespace

}  // namespace cwmp::tls

extern "C" __attribute__((visibility("default"))) const void* cpe_tls_connector(unsigned interface) {
    if (interface != cwmp::tls::kModuleInterface) return nullptr;
    const cwmp::tls::Connector* c = &cwmp::tls::g_connector;
    return c;
}
