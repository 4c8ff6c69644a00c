// The simulated router's check of a downloaded file (narv_parse_image, the
// function the agent calls with every fetched body), through the built
// plug-in as the agent loads it: each input is offered as a firmware image,
// as web content and as a configuration file.
//
// Checks beyond the sanitizers: the answer is the kind's image type or 0;
// an accepted image keeps its header's promises (magic, kind byte, payload
// length); an accepted configuration file holds no NUL byte.
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using ParseFn = int (*)(const char*, int, int);

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string& scratch() {
    static std::string dir;
    return dir;
}

void remove_scratch() {
    std::error_code ec;
    if (!scratch().empty()) std::filesystem::remove_all(scratch(), ec);
}

// The plug-in keeps its journal under CPE_ROOT: a scratch root of our own,
// removed at exit.
ParseFn load() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(base) + "/fuzz_narv_image_XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) {
            scratch() = tmpl;
            break;
        }
    }
    check(!scratch().empty());
    std::atexit(remove_scratch);
    ::setenv("CPE_ROOT", scratch().c_str(), 1);
    void* lib = ::dlopen(NARV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    check(lib != nullptr);
    return reinterpret_cast<ParseFn>(::dlsym(lib, "narv_parse_image"));
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ParseFn parse = load();
    check(parse != nullptr);
    if (size > (1u << 20)) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    const int len = static_cast<int>(size);
    for (int kind = 0; kind < 3; ++kind) {
        const int type = parse(bytes, len, kind);
        check(type == 0 || type == kind + 1);
        if (type == 0) continue;
        if (kind < 2) {
            check(size >= 52 && std::memcmp(data, "NARVIMG1", 8) == 0 && data[8] == kind + 1);
            check(be32(data + 44) == size - 52);
        } else {
            check(std::string_view(bytes, size).find('\0') == std::string_view::npos);
        }
    }
    return 0;
}
