// The device function plug-in: loading it, the slots that name its
// functions, and every call into it. This is the only module that looks
// symbols up; callers use the typed helpers below. A name found once is
// kept until the plug-in is unloaded, and no exception crosses into or out
// of the plug-in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace cwmp::datamodel {

// Owns the loaded plug-in (dlopen with lazy binding); closed on reset.
class Plugin {
public:
    Plugin() = default;
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Loads the library at path, replacing one loaded before. On failure
    // error() holds the loader's text.
    bool open(const std::string& path);
    void reset();
    bool loaded() const { return lib_ != nullptr; }
    const std::string& error() const { return error_; }

    // The address of an exported name, or nullptr with the loader's text in
    // *why.
    void* symbol(const char* name, std::string* why) const;
    // True when `name` is defined by the plug-in itself (not merely reachable
    // through one of its dependencies).
    bool defines(const char* name) const;

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    void* lib_ = nullptr;
    std::string error_;
    // Names found in the plug-in: the hundreds of calls of a session ask for
    // the same few dozen, and the loader's search is a fair share of a call.
    mutable Mutex found_m_;
    mutable std::unordered_map<std::string, void*, NameHash, std::equal_to<>> found_ GUARDED_BY(found_m_);
};

}  // namespace cwmp::datamodel

// The plug-in /lib/libnarv.so, loaded by init_cpe (main thread, before any
// other thread starts); never unloaded while the agent runs.
extern cwmp::datamodel::Plugin& handle;

// Names of the device functions and paths given by the slot list of the
// definition files (50-byte text fields). Filled while the definition files
// load at start-up (main thread); read-only afterwards.
extern char dev_lib_path[50];
extern char first_install_func[50];
extern char manu_dev_func[50];
extern char oui_dev_func[50];
extern char class_dev_func[50];
extern char serial_dev_func[50];
extern char pk_dev_func[50];
extern char get_upfig[50];
extern char get_uplog[50];
extern char dev_sysflashsizeget_func[50];
extern char dev_killallapps_func[50];
extern char dev_parseimagedata_func[50];
extern char dev_writestreamtoflash_func[50];
extern char dev_writestreamtoflash_web_func[50];
extern char dev_flashimage_func[50];
extern char dev_reboot_func[50];
extern char ca_cert_path[50];
extern char client_cert_path[50];
extern char client_key_path[50];
extern char wan_dev_func[50];
extern char dev_sys_cmd[50];
extern char dev_factoryreset_func[50];
extern char dev_diagnostic_func[50];

// Reads (operation 0) or writes (operation 1) a parameter value through the
// named function: value points at a 256-byte text buffer (types s, d, B) or
// one int32 (types i, u, b); locate is the owner's locate (null for the
// slot functions). The function's result, or -1 when the name cannot be
// looked up.
[[nodiscard]] int call_dev_func(const char* func_name, int operation, void* value,
                                const std::int32_t* locate);
// Calls a function without arguments; its result, or -1 when the name
// cannot be looked up.
[[nodiscard]] int dev_func(const char* func_name);

namespace cwmp::datamodel {

inline constexpr std::size_t kSlotSize = 50;
inline constexpr const char* kPluginPath = "/lib/libnarv.so";

using Locate = std::array<std::int32_t, 4>;

// One slot: the element of the slot list and the global it fills.
struct Slot {
    const char* element;
    char* field;  // kSlotSize bytes
    const char* global;
};
std::span<const Slot> slots();
const Slot* find_slot(std::string_view element);
void clear_slots();

// The typed calls of the other kinds of device function. Each returns the
// function's result, or -1 when the name cannot be looked up (the loader's
// text is logged) or the function threw.
// Object add (operation 0: *instance receives the new number) or delete
// (operation 1: *instance holds the number).
int call_object_func(const char* name, int operation, std::int32_t& instance, const Locate& locate);
// Instance list: fills `instances` (cleared first) with the existing numbers.
int call_instance_func(const char* name, std::span<std::int32_t> instances, const Locate& locate);
// "init_vexta", once at start-up.
int call_init_vexta();
// Content for an upload (get_upfig, get_uplog): buffer and its size.
int call_content_func(const char* name, std::span<char> buffer);
// The WAN address parameter name (wan_dev_func); the buffer ends NUL-terminated.
int call_wan_func(const char* name, std::span<char> buffer);
// Image check (dev_parseimagedata_func): the image type, 0 invalid.
int call_parse_image(const char* name, std::span<const char> file, int kind);
// Flash writers (dev_writestreamtoflash_func, ..._web_func, dev_flashimage_func).
int call_flash_writer(const char* name, std::span<const char> file);

// Told of every value the agent itself wrote through call_dev_func (a write
// that answered 0 to 3), with the function's name and the locate it was
// given (null for slot functions), after the write returned. nullptr: none.
using WriteObserver = void (*)(const char* func_name, const std::int32_t* locate);
void set_write_observer(WriteObserver observer);

}  // namespace cwmp::datamodel
