// Classifying ACS responses and building the requests, per message.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/logger.h"
#include "session/acs_url.h"
#include "session/auth.h"
#include "session/httparser.h"
#include "session/httpgen.h"
#include "session/qbuf.h"

namespace {

// Reads a recorded ACS message from the test data; a missing file gives an empty string rather
// than an error.
std::string fixture(const char* name) {
    std::ifstream in(std::string(CPE_TEST_DATA_DIR) + "/acs/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fixed credentials for the session code, so Digest answers can be computed without a stored
// account.
std::optional<cwmp::session::AcsCredentials> credentials() {
    return cwmp::session::AcsCredentials{"cpe-user", "cpe-secret"};
}

// Silences the logger, installs the credentials, points the connection at a loopback ACS and
// clears the HTTP state, so every benchmark parses from the same starting point.
void set_up() {
    def_level = 0;
    cwmp::session::set_credential_source(&credentials);
    (void)cwmp::session::load_acs_connection("http://127.0.0.1:7547/acs");
    cwmp::session::reset_http_state();
}

void parse(benchmark::State& state, const std::string& text) {
    set_up();
    for (auto _ : state) {
        int rc = parse_http_header(text);
        benchmark::DoNotOptimize(rc);
    }
    // The whole message counts once per iteration toward the reported throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ParseInformResponse(benchmark::State& state) { parse(state, fixture("InformResponse-1.http")); }
void BM_ParseGetParameterValues(benchmark::State& state) { parse(state, fixture("GetParameterValues-2.http")); }
void BM_ParseNoContent(benchmark::State& state) { parse(state, fixture("status204-1.http")); }
void BM_ParseDigestChallenge(benchmark::State& state) {
    parse(state, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: Digest realm=\"acs\", "
                 "qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                 "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n\r\n");
}

// A received message cut in two by the receive buffer: the first half asks
// for more, then the joined text is parsed again.
void BM_ParseSplitMessage(benchmark::State& state) {
    set_up();
    const std::string whole = fixture("GetParameterValues-2.http");
    const std::string first = whole.substr(0, whole.size() / 2);
    for (auto _ : state) {
        // The half is parsed first, as a receive would deliver it, then the whole message after
        // it.
        int a = parse_http_header(first);
        int b = parse_http_header(whole);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
}

void BM_GenHeaderPlain(benchmark::State& state) {
    set_up();
    // Room for one queue buffer node's data, the size the header is written into.
    std::vector<char> buf(qbuf_node::kDataSize);
    (void)parse_http_header(fixture("InformResponse-1.http"));  // one session cookie
    for (auto _ : state) {
        int n = gen_http_header(buf);
        benchmark::DoNotOptimize(n);
    }
}

void BM_GenHeaderDigest(benchmark::State& state) {
    set_up();
    // Parsing a Digest challenge once before the loop means every header is generated in the state
    // a challenge leaves behind.
    std::vector<char> buf(qbuf_node::kDataSize);
    (void)parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", qop=\"auth\", "
                            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"\r\n\r\n");
    for (auto _ : state) {
        int n = gen_http_header(buf);
        benchmark::DoNotOptimize(n);
    }
}

}  // namespace

// Each benchmark runs with the library's defaults for iterations and timing.
BENCHMARK(BM_ParseInformResponse);
BENCHMARK(BM_ParseGetParameterValues);
BENCHMARK(BM_ParseNoContent);
BENCHMARK(BM_ParseDigestChallenge);
BENCHMARK(BM_ParseSplitMessage);
BENCHMARK(BM_GenHeaderPlain);
BENCHMARK(BM_GenHeaderDigest);
