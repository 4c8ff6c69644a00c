/*
 * Loads a device plug-in with dlopen and calls its exported functions by name. The global handle
 * refers to one Plugin. Its symbol lookups are cached in a map guarded by a mutex until the
 * plug-in is reset or reopened. defines also checks that a symbol lives in the plug-in itself and
 * not in a library it depends on. kSlots links each element name to a fixed global char array and
 * that array's name as text. Each call_ wrapper looks the name up, passes the plug-in a copy of
 * the locate array and runs the call through guarded, so an exception becomes -1. call_dev_func
 * also reports successful writes to the registered observer.
 */
#include "datamodel/dev_lib.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string_view>

#include "datamodel/no_destroy.h"
#include "runtime/logger.h"

char dev_lib_path[50];
char first_install_func[50];
char manu_dev_func[50];
char oui_dev_func[50];
char class_dev_func[50];
char serial_dev_func[50];
char pk_dev_func[50];
char get_upfig[50];
char get_uplog[50];
char dev_sysflashsizeget_func[50];
char dev_killallapps_func[50];
char dev_parseimagedata_func[50];
char dev_writestreamtoflash_func[50];
char dev_writestreamtoflash_web_func[50];
char dev_flashimage_func[50];
char dev_reboot_func[50];
char ca_cert_path[50];
char client_cert_path[50];
char client_key_path[50];
char wan_dev_func[50];
char dev_sys_cmd[50];
char dev_factoryreset_func[50];
char dev_diagnostic_func[50];

namespace {

constexpr cwmp::LogSite kLog{6, "TRF_param.c"};
// dev_func belongs to the event module: its messages carry that module's
// number, so a log filter set to it shows them.
constexpr cwmp::LogSite kEventLog{7, "event.c"};

// Not constinit: the plug-in holds a std::string, which not every compiler
// can build at compile time.
cwmp::datamodel::NoDestroy<cwmp::datamodel::Plugin> g_plugin;

// The plug-in's exported functions, by kind (C calling convention).
extern "C" {
using value_fn = int (*)(int operation, void* value, int* locate);
using object_fn = int (*)(int operation, int* instance, int* locate);
using instance_fn = int (*)(int* instances, int* locate);
using noarg_fn = int (*)();
using content_fn = int (*)(char* buffer, int size);
using text_fn = int (*)(char* buffer);
using parse_fn = int (*)(const char* file, int length, int kind);
using flash_fn = int (*)(const char* file, int length);
}

// The third member is the global's own name as text, printed by the checker next to the element
// and the value.
const cwmp::datamodel::Slot kSlots[] = {
    {"lib", dev_lib_path, "dev_lib_path"},
    {"install", first_install_func, "first_install_func"},
    {"manu", manu_dev_func, "manu_dev_func"},
    {"oui", oui_dev_func, "oui_dev_func"},
    {"class", class_dev_func, "class_dev_func"},
    {"serial", serial_dev_func, "serial_dev_func"},
    {"paramkey", pk_dev_func, "pk_dev_func"},
    {"upfig", get_upfig, "get_upfig"},
    {"uplog", get_uplog, "get_uplog"},
    {"downsys", dev_sysflashsizeget_func, "dev_sysflashsizeget_func"},
    {"downkil", dev_killallapps_func, "dev_killallapps_func"},
    {"downpar", dev_parseimagedata_func, "dev_parseimagedata_func"},
    {"taskwst", dev_writestreamtoflash_func, "dev_writestreamtoflash_func"},
    {"taskweb", dev_writestreamtoflash_web_func, "dev_writestreamtoflash_web_func"},
    {"taskfla", dev_flashimage_func, "dev_flashimage_func"},
    {"taskreb", dev_reboot_func, "dev_reboot_func"},
    {"ca_cert", ca_cert_path, "ca_cert_path"},
    {"cl_cert", client_cert_path, "client_cert_path"},
    {"cl_key", client_key_path, "client_key_path"},
    {"wandev", wan_dev_func, "wan_dev_func"},
    {"trcmd", dev_sys_cmd, "dev_sys_cmd"},
    {"factory_reset", dev_factoryreset_func, "dev_factoryreset_func"},
    {"diagnostic", dev_diagnostic_func, "dev_diagnostic_func"},
};

// Looks the name up in the plug-in; logs the loader's text on failure.
template <class Fn>
Fn lookup(const char* name, const cwmp::LogSite& site = kLog) {
    // Goes through the plug-in's cache. On failure it logs the loader's reason at level 1 and
    // returns null, and every caller then gives -1.
    std::string why;
    void* sym = handle.symbol(name, &why);
    if (sym == nullptr) {
        CPE_LOG(site, 1, "%s\n", why.c_str());
        return nullptr;
    }
    return reinterpret_cast<Fn>(sym);
}

// Runs one call into the plug-in; an exception thrown there ends here.
template <class Call>
int guarded(const char* name, Call&& call, const cwmp::LogSite& site = kLog) noexcept {
    // Thrown exceptions become -1, the same value as a missing function, so callers can't tell the
    // two apart. noexcept keeps any exception from crossing this point.
    try {
        return call();
    } catch (...) {
        CPE_LOG(site, 1, "device function %s failed with an exception\n", name);
        return -1;
    }
}

// Atomic so set_write_observer may run while other threads are in call_dev_func. Each call loads
// the observer once.
std::atomic<cwmp::datamodel::WriteObserver> write_observer{nullptr};

}  // namespace

cwmp::datamodel::Plugin& handle = g_plugin.value;

namespace cwmp::datamodel {

Plugin::~Plugin() { reset(); }

// reset runs first, closing any previous library and emptying the cache, so no address from an
// earlier library is returned. When dlerror has no text, the message names the path instead.
bool Plugin::open(const std::string& path) {
    reset();
    error_.clear();
    // With RTLD_LAZY, function references are resolved when first called, so a plug-in that needs
    // missing symbols still opens.
    lib_ = ::dlopen(path.c_str(), RTLD_LAZY);
    if (lib_ == nullptr) {
        const char* e = ::dlerror();
        error_ = e != nullptr ? e : "cannot load " + path;
        return false;
    }
    return true;
}

// The cache is emptied under its lock before the library closes. Afterwards lib_ is null, so
// symbol reports that no library is loaded.
void Plugin::reset() {
    {
        MutexLock lk(found_m_);
        found_.clear();
    }
    if (lib_ != nullptr) ::dlclose(lib_);
    lib_ = nullptr;
}

// Hits come from the cache under found_m_. Misses are not cached, so a missing name is searched
// again on every call.
void* Plugin::symbol(const char* name, std::string* why) const {
    if (lib_ == nullptr || name == nullptr) {
        // dlsym(NULL, ...) would search the agent itself: never do that.
        if (why != nullptr) *why = "device function library is not loaded";
        return nullptr;
    }
    MutexLock lk(found_m_);
    if (const auto it = found_.find(std::string_view(name)); it != found_.end()) return it->second;
    (void)::dlerror();
    void* sym = ::dlsym(lib_, name);
    if (sym == nullptr) {
        if (why != nullptr) {
            const char* e = ::dlerror();
            *why = e != nullptr ? e : std::string("undefined symbol: ") + name;
        }
        return nullptr;
    }
    found_.emplace(name, sym);
    return sym;
}

// dlsym on a handle also searches the libraries the plug-in depends on. Comparing the link map
// that holds the address with the plug-in's own link map rejects a name that is found only in such
// a dependency, for example one from the C library.
bool Plugin::defines(const char* name) const {
    void* sym = symbol(name, nullptr);
    if (sym == nullptr) return false;
    link_map* own = nullptr;
    if (::dlinfo(lib_, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return false;
    Dl_info info{};
    link_map* where = nullptr;
    if (::dladdr1(sym, &info, reinterpret_cast<void**>(&where), RTLD_DL_LINKMAP) == 0) return false;
    return where == own;
}

std::span<const Slot> slots() { return kSlots; }

// Linear search over kSlots; null for an unknown element.
const Slot* find_slot(std::string_view element) {
    for (const Slot& s : kSlots)
        if (element == s.element) return &s;
    return nullptr;
}

void clear_slots() {
    for (const Slot& s : kSlots) std::memset(s.field, 0, kSlotSize);
}

// instance is passed in and out through a local copy: the plug-in's value is written back even
// when it returns an error. It stays unchanged only when the lookup fails.
int call_object_func(const char* name, int operation, std::int32_t& instance, const Locate& locate) {
    auto fn = lookup<object_fn>(name);
    if (fn == nullptr) return -1;
    Locate loc = locate;  // the plug-in gets a copy, never the tree's own
    int n = instance;
    const int r = guarded(name, [&] { return fn(operation, &n, loc.data()); });
    instance = n;
    return r;
}

int call_instance_func(const char* name, std::span<std::int32_t> instances, const Locate& locate) {
    // The buffer is zeroed before the lookup, so callers see zeros even when the function is
    // missing.
    std::fill(instances.begin(), instances.end(), 0);
    auto fn = lookup<instance_fn>(name);
    if (fn == nullptr) return -1;
    Locate loc = locate;
    return guarded(name, [&] { return fn(instances.data(), loc.data()); });
}

int call_init_vexta() {
    auto fn = lookup<noarg_fn>("init_vexta");
    if (fn == nullptr) return -1;
    return guarded("init_vexta", [&] { return fn(); });
}

int call_content_func(const char* name, std::span<char> buffer) {
    auto fn = lookup<content_fn>(name);
    if (fn == nullptr) return -1;
    return guarded(name, [&] { return fn(buffer.data(), static_cast<int>(buffer.size())); });
}

int call_wan_func(const char* name, std::span<char> buffer) {
    // An empty buffer has no last byte to terminate, so it is refused before any lookup.
    if (buffer.empty()) return -1;
    auto fn = lookup<text_fn>(name);
    if (fn == nullptr) return -1;
    const int r = guarded(name, [&] { return fn(buffer.data()); });
    // The last byte is forced to '\0', so the text is terminated even if the plug-in filled the
    // whole buffer.
    buffer.back() = '\0';
    return r;
}

int call_parse_image(const char* name, std::span<const char> file, int kind) {
    auto fn = lookup<parse_fn>(name);
    if (fn == nullptr) return -1;
    return guarded(name, [&] { return fn(file.data(), static_cast<int>(file.size()), kind); });
}

int call_flash_writer(const char* name, std::span<const char> file) {
    auto fn = lookup<flash_fn>(name);
    if (fn == nullptr) return -1;
    return guarded(name, [&] { return fn(file.data(), static_cast<int>(file.size())); });
}

void set_write_observer(WriteObserver observer) { write_observer.store(observer); }

}  // namespace cwmp::datamodel

// A non-null locate must have at least Locate's size in elements, because that many are copied. A
// null locate reaches the plug-in as null.
int call_dev_func(const char* func_name, int operation, void* value, const std::int32_t* locate) {
    CPE_LOG(kLog, 4, "enter call_dev_func\n");
    std::string why;
    void* sym = handle.symbol(func_name, &why);
    if (sym == nullptr) {
        CPE_LOG(kLog, 1, "ERROR : %s\n", why.c_str());
        return -1;
    }
    auto fn = reinterpret_cast<value_fn>(sym);
    CPE_LOG(kLog, 4, "dlsym end, dev_func begins, ret = %d, func_name = %s\n", -1, func_name);
    cwmp::datamodel::Locate loc{};
    if (locate != nullptr) std::copy_n(locate, loc.size(), loc.begin());
    const int r = guarded(func_name, [&] { return fn(operation, value, locate != nullptr ? loc.data() : nullptr); });
    CPE_LOG(kLog, 4, "dev_func end, ret = %d\n", r);
    // Only a write (operation 1) that returns 0 to 3 is reported. The observer gets the caller's
    // locate, not the copy.
    if (operation == 1 && r >= 0 && r <= 3) {
        if (const cwmp::datamodel::WriteObserver observer = write_observer.load()) observer(func_name, locate);
    }
    return r;
}

// Logged under the event module's site, so its faults show with that module's messages.
int dev_func(const char* func_name) {
    auto fn = lookup<noarg_fn>(func_name, kEventLog);
    if (fn == nullptr) return -1;
    return guarded(func_name, [&] { return fn(); }, kEventLog);
}
