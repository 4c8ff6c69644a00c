// Runs the built plug-in on a temporary root: every test gets its own
// CPE_ROOT (the plug-in reads it at every call), agent directories and store.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/store.h"
#include "vexta.h"

namespace narv_test {

using Locate = std::array<int, 4>;
using ParamFn = int(int, void*, int*);
using InstFn = int(int*, int*);
using ObjFn = int(int, int*, int*);
using VoidFn = int();
using ParseFn = int(const char*, int, int);
using WriteFn = int(const char*, int);
using ContentFn = int(char*, int);
using WanFn = int(char*);

// The guard byte that fills the space past what a plug-in function may write; the read helpers
// check it afterwards.
constexpr unsigned char kCanary = 0x5a;

// The plug-in is opened once per process and kept for all tests. If dlopen fails, the handle is
// null and SetUp reports dlerror.
inline void* plugin() {
    static void* handle = dlopen(NARV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// A file that cannot be opened reads as the empty string. state and journal rely on this for a
// root without those files.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parent directories are created first, so writes work under a fresh root. The file is truncated
// and rewritten in place, not replaced by rename; change_test tells these two cases apart.
inline void spit(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An image in the router's format, built here independently of the plug-in.
inline std::string make_image(unsigned kind, const std::string& version, const std::string& payload) {
    // Layout: an 8-byte magic, the kind at byte 8, zero bytes 9..11, the version in 12..43, then
    // payload length and CRC-32 as big-endian 32-bit values in 44..51, and the payload from 52 on.
    // A 1000-byte payload gives a 1052-byte image.
    std::string out = "NARVIMG1";
    out += static_cast<char>(kind);
    out.append(3, '\0');
    std::string v = version;
    // The version is NUL-padded or cut to 32 bytes, so a version of exactly 32 characters has no
    // terminator.
    v.resize(32, '\0');
    out += v;
    auto be32 = [&out](std::uint32_t x) {
        // Writes the most significant byte first: 0x00000400 becomes 00 00 04 00.
        for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((x >> s) & 0xff);
    };
    be32(static_cast<std::uint32_t>(payload.size()));
    be32(static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()))));
    return out + payload;
}

class Narv : public ::testing::Test {
protected:
    // Each test gets a new mkdtemp root and points the plug-in's variables at it. NARV_REBOOT=none
    // keeps narv_reboot from ending the test process. The identity variables are cleared so a
    // value set by one test does not reach the next.
    void SetUp() override {
        ASSERT_NE(plugin(), nullptr) << dlerror();
        std::string tmpl = (std::filesystem::temp_directory_path() / "narv_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        setenv("CPE_ROOT", root_.c_str(), 1);
        setenv("NARV_AGENT_CONF_DIR", (root_ + "/conf").c_str(), 1);
        setenv("NARV_AGENT_LOG_DIR", (root_ + "/log").c_str(), 1);
        setenv("NARV_REBOOT", "none", 1);
        for (const char* v : {"NARV_MANUFACTURER", "NARV_OUI", "NARV_PRODUCT_CLASS", "NARV_SERIAL"}) unsetenv(v);
    }
    // The error_code overload does not throw on a missing root, so generic_test can call TearDown
    // and then SetUp in the middle of a test.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Where the functions are looked up: the router's plug-in.
    virtual void* handle() { return plugin(); }

    template <class F>
    F* fn(const char* name) {
        // handle() is virtual, so a fixture can redirect every lookup to another plug-in. A
        // missing name is reported as a test failure.
        void* p = dlsym(handle(), name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F*>(p);
    }

    // Reads a text value; the bytes past the 256-byte buffer must stay as they were.
    std::pair<int, std::string> read_text(const char* func, Locate loc = {}) {
        // The plug-in may use 256 bytes; bytes 256..299 must keep the canary. Text is taken only
        // when the result is 0.
        std::vector<unsigned char> buf(300, kCanary);
        const int r = fn<ParamFn>(func)(0, buf.data(), loc.data());
        for (std::size_t i = 256; i < buf.size(); ++i) EXPECT_EQ(buf[i], kCanary) << func << " wrote past 256 bytes";
        std::string text;
        if (r == 0) text = reinterpret_cast<const char*>(buf.data());
        return {r, text};
    }
    std::pair<int, std::int32_t> read_int(const char* func, Locate loc = {}) {
        unsigned char buf[8];
        std::memset(buf, kCanary, sizeof buf);
        // The value takes 4 bytes and bytes 4..7 guard it. The bytes are copied into v whatever
        // the result is.
        const int r = fn<ParamFn>(func)(0, buf, loc.data());
        for (std::size_t i = 4; i < sizeof buf; ++i) EXPECT_EQ(buf[i], kCanary) << func << " wrote past 4 bytes";
        std::int32_t v;
        std::memcpy(&v, buf, sizeof v);
        return {r, v};
    }
    int write_text(const char* func, const std::string& value, Locate loc = {}) {
        // Operation 1 is a write. The const_cast only fits the void* parameter of ParamFn.
        return fn<ParamFn>(func)(1, const_cast<char*>(value.c_str()), loc.data());
    }
    int write_int(const char* func, std::int32_t value, Locate loc = {}) {
        return fn<ParamFn>(func)(1, &value, loc.data());
    }

    std::string path(const std::string& rel) const { return root_ + rel; }

    std::map<std::string, std::string> state() const {
        // Lines split at the first '=', so a value may itself contain '='. Empty lines and lines
        // starting with '#' are skipped.
        std::map<std::string, std::string> m;
        std::istringstream in(slurp(path("/var/lib/narv/state")));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            const auto eq = line.find('=');
            m[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return m;
    }
    // Changes the state file by hand, as a test or an operator would.
    void edit_state(const std::map<std::string, std::optional<std::string>>& changes) {
        // A nullopt erases its key. The file is rewritten sorted by key and in place, and any
        // comment lines are dropped.
        auto m = state();
        for (const auto& [k, v] : changes) {
            if (v)
                m[k] = *v;
            else
                m.erase(k);
        }
        std::string out;
        for (const auto& [k, v] : m) out += k + "=" + v + "\n";
        spit(path("/var/lib/narv/state"), out);
    }

    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(path("/var/lib/narv/journal")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Replaces the whole fail file with these lines.
    void inject(const std::string& lines) { spit(path("/var/lib/narv/fail"), lines); }

    // Whether the configuration store under this root keeps what is written
    // (the stand-in may still be a placeholder that holds nothing).
    static bool store_keeps_values() {
        // Writes four known bytes to one store id and reads them back. Only an identical read
        // counts as a store that keeps values; a null handle counts as false.
        vexta_handle* h = open_vexta(0, 0);
        if (h == nullptr) return false;
        const unsigned char probe[4] = {1, 2, 3, 4};
        unsigned char back[4] = {};
        write_vexta(h, 0x7ffffff0u, probe, 4, 0);
        read_vexta(h, 0x7ffffff0u, back, 4, 0);
        close_vexta(h);
        return std::memcmp(probe, back, 4) == 0;
    }

    void write_diag_defaults() {
        // The placeholder timestamp written into every time field of the three diagnostic files
        // below, one field per line.
        const std::string zero = "0000-00-00T00:00:00.000000";
        spit(path("/etc/Tolvaneer/diagnostics/http_dldiag.info"),
             "None\n\nhttp://www.example.com/\n0\n0\n" + zero + "\n" + zero + "\n" + zero + "\n0\n0\n" + zero +
                 "\n" + zero + "\n");
        spit(path("/etc/Tolvaneer/diagnostics/http_uldiag.info"),
             "None\n\nhttp://192.168.1.10/upload\n0\n0\n4096\n" + zero + "\n" + zero + "\n" + zero + "\n0\n" +
                 zero + "\n" + zero + "\n");
        spit(path("/etc/Tolvaneer/diagnostics/udpechodiag.info"),
             "0\n\n1500\n\n0\n1\n0\n0\n0\n0\n" + zero + "\n" + zero + "\n");
    }

    // The temporary root of the running test. path() builds every file name from it.
    std::string root_;
};

}  // namespace narv_test
