// One whole CWMP session over loopback, in process: the agent's real session
// engine (event list, session cycle, transport threads, handler, Inform built
// from the simulated router, HTTP and SOAP) against a small ACS thread of this
// program that answers Inform -> InformResponse, empty POST -> 204, empty
// POST -> 204. One iteration is one session, from queuing the event to the
// moment the transport gives the session token back.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <system_error>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/file.h"
#include "base/store.h"
#include "main/init.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "state/event_list.h"

namespace {

namespace fs = std::filesystem;

// How the ACS thread answers the first Inform of a connection.
enum class AcsMode { Plain, Digest };
std::atomic<AcsMode> g_mode{AcsMode::Plain};

// Reads one HTTP request (header and Content-Length body); false when the
// peer closed or the read failed.
bool read_request(int fd, std::string& pending, std::string& request) {
    for (;;) {
        const auto end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            const auto cl = pending.find("Content-Length:");
            if (cl != std::string::npos && cl < end) length = std::strtoul(pending.c_str() + cl + 15, nullptr, 10);
            if (pending.size() >= end + 4 + length) {
                request = pending.substr(0, end + 4 + length);
                pending.erase(0, end + 4 + length);
                return true;
            }
        }
        char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

bool send_all(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string response(const char* status, const std::string& body, const std::string& extra = "") {
    std::string r = std::string("HTTP/1.1 ") + status + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    if (!body.empty()) r += "content-type: text/xml; charset=\"utf-8\"\r\n";
    return r + extra + "\r\n" + body;
}

const std::string kInformResponse =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soap-env:Envelope "
    "xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
    "<soap-env:Header><cwmp:ID soap-env:mustUnderstand=\"1\">inform</cwmp:ID></soap-env:Header>"
    "<soap-env:Body><cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>"
    "</soap-env:Body></soap-env:Envelope>";

// One connection: the plain session, after a Digest challenge in that mode.
void serve(int fd) {
    std::string pending, request;
    bool challenged = g_mode.load() != AcsMode::Digest;
    int empty_posts = 0;
    while (read_request(fd, pending, request)) {
        std::string answer;
        if (request.find("<cwmp:Inform>") != std::string::npos) {
            if (!challenged) {
                challenged = true;
                answer = response("401 Unauthorized", "",
                                  "www-authenticate: Digest realm=\"bench\", qop=\"auth\", "
                                  "nonce=\"8f2b1c0e5d7a4e3f9b6c2d1a0e9f8b7c\", algorithm=MD5\r\n");
            } else {
                answer = response("200 OK", kInformResponse, "set-cookie: session=b6774c0c97d41be9\r\n");
            }
        } else {
            ++empty_posts;
            answer = response("204 No Content", "", empty_posts == 2 ? "connection: close\r\n" : "");
        }
        if (!send_all(fd, answer) || empty_posts == 2) break;
    }
    ::close(fd);
}

// The loopback ACS: a listening socket on a port the kernel chose and a
// detached accept thread that serves one connection at a time.
int start_acs() {
    cwmp::UniqueFd lfd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!lfd) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(lfd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(lfd.get(), 8) != 0 || ::getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("listen");
    std::thread([fd = std::move(lfd)] {
        for (;;) {
            const int c = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const int one = 1;
            (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            serve(c);
        }
    }).detach();
    return ntohs(addr.sin_port);
}

// The agent's start-up on a temporary root with the simulated router; the
// main loop is replaced by the benchmark, which runs one cycle per session.
bool set_up_agent() {
    static const bool ok = [] {
        static const fs::path root =
            fs::temp_directory_path() / ("cpe_bench_session." + std::to_string(::getpid()));
        fs::remove_all(root);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(root, ec);
        });
        fs::create_directories(root / "lib");
        fs::create_directories(root / "conf");
        fs::copy_file(CPE_NARV_PLUGIN, root / "lib" / "libnarv.so");
        for (const char* name : {"param.xml", "param_tr181.xml"})
            fs::copy_file(fs::path(CPE_SOURCE_DIR) / "conf" / name, root / "conf" / name);
        ::setenv("CPE_ROOT", root.c_str(), 1);
        const std::string conf = (root / "conf").string() + "/";
        ::setenv("NARV_AGENT_CONF_DIR", conf.c_str(), 1);

        const int port = start_acs();
        {
            cwmp::store::Session store;
            const bool stored =
                store.write_text(cwmp::store::kAcsUrl, "http://127.0.0.1:" + std::to_string(port) + "/acs", 0) &&
                store.write_text(cwmp::store::kAcsUsername, "bench", 0) &&
                store.write_text(cwmp::store::kAcsPassword, "bench-password", 0) &&
                store.write_i32(cwmp::store::kPeriodicInterval, 86400, 0);
            if (!stored) std::abort();
        }
        conf_dir = conf;
        log_dir = conf;
        def_level = 0;
        log_out_mode = 1;
        log_size = 1 << 20;  // KiB: the log is never rotated during a run
        return init_cpe() == 0;
    }();
    return ok;
}

// One session cycle as the agent's main loop runs it, then the wait until
// the transport gave the token back (the session's threads are done).
bool run_session() {
    (void)add_event("2 PERIODIC", "");
    SEM_INFORM.post();
    if (event_session() != 0) return false;
    SEM_CONNECTED.wait();
    SEM_CONNECTED.post();
    return inform_retry.load() == 0;
}

void BM_Session(benchmark::State& state) {
    if (!set_up_agent()) {
        state.SkipWithError("agent start-up failed");
        return;
    }
    g_mode = state.range(0) == 0 ? AcsMode::Plain : AcsMode::Digest;
    def_level = static_cast<int>(state.range(1));
    for (auto _ : state) {
        if (!run_session()) {
            state.SkipWithError("session failed");
            break;
        }
    }
    def_level = 0;
    state.SetLabel(std::string(state.range(0) == 0 ? "plain" : "digest") +
                   (state.range(1) == 0 ? ", no log" : ", log level 4"));
}

}  // namespace

// Arguments: ACS mode (0 plain, 1 Digest challenge first), log level (0: the
// logger writes nothing; 4: the agent's default, every line to cpe.log).
BENCHMARK(BM_Session)->Args({0, 0})->Args({1, 0})->Args({0, 4})->Args({1, 4})->UseRealTime()->MeasureProcessCPUTime()->Unit(
    benchmark::kMicrosecond);
