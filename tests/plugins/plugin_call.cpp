// Loads a device plug-in and calls its functions the way the agent's process
// would. Integration tests use it where a test cannot load the plug-in
// itself (a cross build's plug-in, run under emulation).
//
//   plugin_call PLUGIN FUNCTION[,FUNCTION...] [FUNCTION[,FUNCTION...]]
//     calls functions without arguments, printing "<pid> call <function>"
//     before and "<pid> <function> <result>" after each call. A function
//     that restarts the process (narv_reboot) starts this program again with
//     the same arguments; that run calls the second list.
//   plugin_call PLUGIN --value FUNCTION OP VALUE [L1,L2,L3,L4]
//     calls an integer parameter or object function, int f(int operation,
//     int* value, int* locate), prints the value afterwards (the new instance
//     of an add); exit status 0 for a result >= 0, else 1.
#include <dlfcn.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

bool to_int(std::string_view text, int& out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

int call_value(void* lib, const std::vector<std::string_view>& args) {
    int op = 0;
    int value = 0;
    if (args.size() < 3 || args.size() > 4 || !to_int(args[1], op) || !to_int(args[2], value)) return 2;
    int locate[4] = {0, 0, 0, 0};
    if (args.size() == 4) {
        std::string_view rest = args[3];
        for (int& l : locate) {
            const auto comma = rest.find(',');
            if (!to_int(rest.substr(0, comma), l)) return 2;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    const std::string name(args[0]);
    void* sym = ::dlsym(lib, name.c_str());
    if (sym == nullptr) {
        std::fprintf(stderr, "plugin_call: %s not found\n", name.c_str());
        return 1;
    }
    const int result = reinterpret_cast<int (*)(int, int*, int*)>(sym)(op, &value, args.size() == 4 ? locate : nullptr);
    std::printf("%d\n", value);
    return result >= 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: plugin_call PLUGIN FUNCTION[,FUNCTION...] [FUNCTION[,FUNCTION...]]\n"
                 "       plugin_call PLUGIN --value FUNCTION OP VALUE [L1,L2,L3,L4]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const bool value_call = std::string_view(argv[2]) == "--value";
    if (!value_call && argc > 4) return usage();
    void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "plugin_call: %s\n", ::dlerror());
        return 1;
    }
    if (value_call) {
        const int status = call_value(lib, std::vector<std::string_view>(argv + 3, argv + argc));
        return status == 2 ? usage() : status;
    }
    const bool restarted = std::getenv(kRunVar) != nullptr;
    if (restarted) std::printf("%d restarted\n", static_cast<int>(::getpid()));
    ::setenv(kRunVar, "1", 1);
    if (!restarted) return call_all(lib, argv[2]);
    return argc == 4 ? call_all(lib, argv[3]) : 0;
}
