// The stream over a real socket pair, plain and TLS alike: a reader and a
// writer at the same time on one stream (the session's two threads), a read
// woken by shutdown_read, timeouts, the peer's close, a peer gone while
// writing; and the handshake's refusals that depend on the files given.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "temp_dir.h"
#include "tls/stream.h"

namespace {

using cwmp::UniqueFd;
using cwmp::tls::Credentials;
using cwmp::tls::Handshake;
using cwmp::tls::Stream;
using namespace std::chrono_literals;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// A self-signed certificate for localhost, written as PEM files.
struct TestCert {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    std::unique_ptr<X509, CertFree> cert;
    std::string cert_file, key_file;

    TestCert(const cwmp::test::TempDir& dir, const std::string& name) {
        key.reset(EVP_EC_gen("P-256"));
        cert.reset(X509_new());
        X509* x = cert.get();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key.get());
        X509_NAME* subject = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(x, subject);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
        X509_add_ext(x, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(x, key.get(), EVP_sha256());
        cert_file = dir.file(name + ".pem");
        key_file = dir.file(name + ".key");
        FILE* f = std::fopen(cert_file.c_str(), "w");
        PEM_write_X509(f, x);
        std::fclose(f);
        f = std::fopen(key_file.c_str(), "w");
        PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
};

// The test's own server writes to clients that may have hung up: SIGPIPE is
// blocked in its threads (the signal is thread-directed), so that only the
// stream under test is left to show it handles the signal itself.
void block_sigpipe_in_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The server's side: a TLS server on one end of a socket pair, driven by a
// single thread with a non-blocking socket (reads and writes interleaved).
class TlsPeer {
public:
    TlsPeer(const TestCert& cert, UniqueFd fd) : fd_(std::move(fd)) {
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(ctx_.get(), cert.cert.get());
        SSL_CTX_use_PrivateKey(ctx_.get(), cert.key.get());
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_.get());
    }
    // Accepts, then sends `out` while reading `expect_in` bytes; closes with
    // or without close_notify.
    std::string serve(const std::string& out, std::size_t expect_in, bool notify) {
        block_sigpipe_in_this_thread();
        fcntl_nonblock();
        if (!pump([&] { return SSL_accept(ssl_.get()); })) return "<handshake failed>";
        std::string in;
        std::size_t sent = 0;
        char buf[16384];
        while (sent < out.size() || in.size() < expect_in) {
            bool progress = false;
            if (sent < out.size()) {
                std::size_t n = 0;
                if (SSL_write_ex(ssl_.get(), out.data() + sent, std::min<std::size_t>(out.size() - sent, 5000), &n) == 1) {
                    sent += n;
                    progress = true;
                }
            }
            std::size_t n = 0;
            if (in.size() < expect_in && SSL_read_ex(ssl_.get(), buf, sizeof buf, &n) == 1) {
                in.append(buf, n);
                progress = true;
            }
            if (!progress) {
                pollfd p{fd_.get(), static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
                if (::poll(&p, 1, 5000) <= 0) return in + "<stalled>";
                if ((p.revents & (POLLERR | POLLHUP)) != 0 && in.size() < expect_in) return in + "<hang-up>";
            }
        }
        if (notify) (void)SSL_shutdown(ssl_.get());
        fd_.reset();
        return in;
    }
    void handshake_only() {
        block_sigpipe_in_this_thread();
        fcntl_nonblock();
        (void)pump([&] { return SSL_accept(ssl_.get()); });
    }
    void close() { fd_.reset(); }

private:
    void fcntl_nonblock() {
        const int flags = ::fcntl(fd_.get(), F_GETFL);
        ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    }
    template <class Op>
    bool pump(Op op) {
        for (int i = 0; i < 1000; ++i) {
            const int r = op();
            if (r == 1) return true;
            const int e = SSL_get_error(ssl_.get(), r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            pollfd p{fd_.get(), static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
        }
        return false;
    }
    UniqueFd fd_;
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

std::pair<UniqueFd, UniqueFd> socket_pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

class Streams : public ::testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }

    // The client's stream over one end; the peer (a TLS server or a bare
    // socket) on a thread over the other, running `peer_work`.
    template <class Work>
    Stream open(Work peer_work) {
        auto [mine, theirs] = socket_pair();
        if (!tls()) {
            peer_ = std::thread([fd = std::move(theirs), peer_work]() mutable { peer_work(nullptr, std::move(fd)); });
            return Stream::plain(std::move(mine));
        }
        auto peer = std::make_shared<TlsPeer>(cert_, std::move(theirs));
        peer_ = std::thread([peer, peer_work]() mutable { peer_work(peer.get(), UniqueFd()); });
        Handshake hs = Handshake::run(std::move(mine), "localhost", Credentials{cert_.cert_file, "", ""}, 10s);
        EXPECT_TRUE(hs) << hs.reason;
        return std::move(hs.stream);
    }
    void TearDown() override {
        if (peer_.joinable()) peer_.join();
    }

    cwmp::test::TempDir dir_;
    TestCert cert_{dir_, "server"};
    std::thread peer_;
};

// Plain peer helpers: the same work on a bare socket.
std::string plain_serve(UniqueFd fd, const std::string& out, std::size_t expect_in) {
    std::string in;
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    });
    char buf[16384];
    while (in.size() < expect_in) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    writer.join();
    return in;
}

TEST_P(Streams, ReadsAndWritesAtOnceFromTwoThreads) {
    // Both directions far larger than the socket buffers: neither side can
    // finish writing unless the other reads at the same time.
    const std::string to_client = pattern(1 << 20, 1);
    const std::string to_peer = pattern(1 << 20, 2);
    std::string peer_got;
    Stream s = open([&](TlsPeer* peer, UniqueFd fd) {
        peer_got = peer != nullptr ? peer->serve(to_client, to_peer.size(), true)
                                   : plain_serve(std::move(fd), to_client, to_peer.size());
    });
    ASSERT_TRUE(s.is_open());
    EXPECT_EQ(s.is_tls(), tls());
    std::atomic<int> write_rc{1};
    std::thread writer([&] { write_rc = s.write(to_peer, 20s); });
    std::string got;
    std::vector<char> buf(319999);
    while (got.size() < to_client.size()) {
        const int n = s.read(buf, 20s);
        ASSERT_GT(n, 0) << s.last_error();
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
    writer.join();
    EXPECT_EQ(write_rc, 0) << s.last_error();
    EXPECT_TRUE(got == to_client);
    peer_.join();
    EXPECT_EQ(peer_got.size(), to_peer.size());
    EXPECT_TRUE(peer_got == to_peer);
    // The peer closed (TLS: with close_notify).
    EXPECT_EQ(s.read(buf, 5s), cwmp::tls::kClosed);
}

TEST_P(Streams, ShutdownReadWakesAWaitingReaderWhileAWriteGoesThrough) {
    std::string peer_got;
    Stream s = open([&](TlsPeer* peer, UniqueFd fd) {
        peer_got = peer != nullptr ? peer->serve("", 5, false) : plain_serve(std::move(fd), "", 5);
    });
    std::atomic<int> read_rc{99};
    std::thread reader([&] {
        char buf[100];
        read_rc = s.read(buf, 30s);
    });
    EXPECT_EQ(s.write("hello", 5s), 0);
    std::this_thread::sleep_for(100ms);
    s.shutdown_read();
    reader.join();
    EXPECT_LE(read_rc, 0);
    EXPECT_NE(read_rc, cwmp::tls::kTimeout);
    peer_.join();
    EXPECT_EQ(peer_got, "hello");
}

TEST_P(Streams, ReadTimesOutAndAPeerGoneMakesWritesFailWithoutASignal) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    Stream s = open([gate](TlsPeer* peer, UniqueFd fd) {
        if (peer != nullptr) peer->handshake_only();
        while (!*gate) std::this_thread::sleep_for(5ms);
        if (peer != nullptr) peer->close();
        fd.reset();
    });
    char buf[100];
    EXPECT_EQ(s.read(buf, 50ms), cwmp::tls::kTimeout);
    *gate = true;
    peer_.join();
    // SIGPIPE is not ignored in this process: a signal would end the test.
    const std::string big = pattern(1 << 20, 3);
    int rc = 0;
    for (int i = 0; i < 5 && rc == 0; ++i) rc = s.write(big, 5s);
    EXPECT_EQ(rc, cwmp::tls::kError);
    EXPECT_FALSE(s.last_error().empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Streams, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

TEST(Handshake, RefusesWhatTheFilesDoNotAllow) {
    cwmp::test::TempDir dir;
    TestCert server(dir, "server");
    TestCert other(dir, "other");
    cwmp::test::write_file(dir.file("broken.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n");
    struct Case {
        const char* what;
        std::string host;
        Credentials creds;
        bool server_runs;
        std::string reason;
    };
    const Case cases[] = {
        {"trusted", "localhost", {server.cert_file, "", ""}, true, ""},
        {"another certificate trusted", "localhost", {other.cert_file, "", ""}, true,
         "the server's certificate is self-signed and not in the trusted CA file"},
        {"another name", "acs.example.net", {server.cert_file, "", ""}, true,
         "the server's certificate does not name the host acs.example.net"},
        {"an address not in the certificate", "127.0.0.1", {server.cert_file, "", ""}, true,
         "the server's certificate does not name the address 127.0.0.1"},
        {"CA file missing", "localhost", {dir.file("none.pem"), "", ""}, false,
         "the CA file " + dir.file("none.pem") + " does not exist"},
        {"CA file unreadable", "localhost", {dir.file("broken.pem"), "", ""}, false,
         "the CA file " + dir.file("broken.pem") + " cannot be used"},
        {"client key of another certificate", "localhost", {server.cert_file, other.cert_file, server.key_file},
         false, "the client key " + server.key_file + " does not match the certificate " + other.cert_file},
        {"client certificate only half there", "localhost", {server.cert_file, other.cert_file, dir.file("no.key")},
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [mine, theirs] = socket_pair();
        TlsPeer peer(server, std::move(theirs));
        std::thread t;
        if (c.server_runs) t = std::thread([&] { peer.handshake_only(); });
        Handshake hs = Handshake::run(std::move(mine), c.host, c.creds, 5s);
        if (c.reason.empty()) {
            EXPECT_TRUE(hs) << hs.reason;
        } else {
            EXPECT_FALSE(hs);
            EXPECT_EQ(hs.reason.substr(0, c.reason.size()), c.reason) << hs.reason;
        }
        // The client's end first: a server still in its handshake then ends.
        hs.stream.close();
        if (t.joinable()) t.join();
        peer.close();
    }
}

// A module that cannot be loaded fails every handshake with a reason that
// names the file (a connection failure, not a refused certificate), and the
// process goes on. The module is loaded once per process, so this runs in
// the death test's own (forked) process, which exits 0 when all held. Death
// test suites run before all others, so no handshake has loaded the module
// in the parent yet, unless a repeated run did (then the case is skipped).
// Not the re-executing style: under qemu-user the program cannot exec itself.
[[noreturn]] void handshakes_without_a_module(const std::string& missing) {
    ::setenv("CPE_TLS_MODULE", missing.c_str(), 1);
    const std::string want = "the TLS module " + missing + " cannot be loaded (";
    for (int i = 0; i < 2; ++i) {
        auto [mine, theirs] = socket_pair();
        Handshake hs = Handshake::run(std::move(mine), "localhost", Credentials{}, 1s);
        if (hs || hs.certificate_refused || hs.reason.rfind(want, 0) != 0 ||
            hs.reason.find("No such file") == std::string::npos) {
            std::fprintf(stderr, "handshake %d: reason \"%s\"\n", i, hs.reason.c_str());
            std::_Exit(1);
        }
    }
    std::_Exit(0);
}

bool module_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libcpe_tls") != std::string::npos) return true;
    return false;
}

TEST(TlsModuleDeathTest, OneThatCannotBeLoadedFailsTheHandshakeNamingTheFile) {
    if (module_mapped()) GTEST_SKIP() << "the TLS module is already loaded in this process";
    cwmp::test::TempDir dir;
    EXPECT_EXIT(handshakes_without_a_module(dir.file("libcpe_tls.so")), ::testing::ExitedWithCode(0), "");
}

}  // namespace
