// Loads a device plug-in and calls functions of it that take no arguments,
// the way the agent's process would, printing "<pid> call <function>" before
// and "<pid> <function> <result>" after each call. A function that restarts the process (narv_reboot) starts this
// program again with the same arguments; that run calls the second list.
// Integration tests use it where a test cannot load the plug-in itself (a
// cross build's plug-in, run under emulation).
//
//   plugin_call PLUGIN FUNCTION[,FUNCTION...] [FUNCTION[,FUNCTION...]]
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr const char* kRunVar = "PLUGIN_CALL_RESTARTED";

int call_all(void* lib, std::string_view list) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string name(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        void* sym = ::dlsym(lib, name.c_str());
        if (sym == nullptr) {
            std::fprintf(stderr, "plugin_call: %s not found\n", name.c_str());
            return 1;
        }
        std::printf("%d call %s\n", static_cast<int>(::getpid()), name.c_str());
        std::fflush(stdout);  // the call may replace the process
        const int result = reinterpret_cast<int (*)()>(sym)();
        std::printf("%d %s %d\n", static_cast<int>(::getpid()), name.c_str(), result);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: plugin_call PLUGIN FUNCTION[,FUNCTION...] [FUNCTION[,FUNCTION...]]\n");
        return 2;
    }
    void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "plugin_call: %s\n", ::dlerror());
        return 1;
    }
    const bool restarted = std::getenv(kRunVar) != nullptr;
    if (restarted) std::printf("%d restarted\n", static_cast<int>(::getpid()));
    ::setenv(kRunVar, "1", 1);
    if (!restarted) return call_all(lib, argv[2]);
    return argc == 4 ? call_all(lib, argv[3]) : 0;
}
