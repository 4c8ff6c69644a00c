// The simulated router's inner parts: its files under CPE_ROOT, the state
// of parameter values, the journal of calls and injected failures.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/root_path.h"
#include "base/store.h"

namespace cwmp::narv {

// ---- Files -----------------------------------------------------------------

using cwmp::sys::root_path;

// Asked for at every device call: kept per thread until CPE_ROOT changes.
inline const std::string& state_path() { thread_local sys::RootPathCache p("/var/lib/narv/state"); return p.get(); }
inline const std::string& journal_path() { thread_local sys::RootPathCache p("/var/lib/narv/journal"); return p.get(); }
inline const std::string& fail_path() { thread_local sys::RootPathCache p("/var/lib/narv/fail"); return p.get(); }
inline const std::string& lock_path() { thread_local sys::RootPathCache p("/var/lib/narv/lock"); return p.get(); }
inline std::string flash_dir() { return root_path("/var/lib/narv/flash"); }
inline std::string marker_path() { return root_path("/run/narv/booted"); }
inline std::string diag_dir() { return root_path("/etc/Tolvaneer/diagnostics"); }

// Replaces the file atomically (file::write_atomic), creating its parents.
[[nodiscard]] bool write_file_atomic(const std::string& path, std::string_view content, unsigned mode = 0644);

// The arguments of the process the plug-in runs in (/proc/self/cmdline).
std::vector<std::string> own_command_line();
// The path of the program the plug-in runs in (/proc/self/exe).
std::optional<std::string> own_executable();
// The emulator prefix in CPE_EMULATOR: words separated by blanks (e.g.
// "/usr/bin/qemu-mips -L /usr/mips-linux-gnu"); empty when unset or blank.
std::vector<std::string> emulator_command(const char* value);

// The agent's configuration and log directories (with a trailing "/"), from
// NARV_AGENT_CONF_DIR / NARV_AGENT_LOG_DIR or else from the -F and -P options
// of the process the plug-in runs in.
std::optional<std::string> agent_conf_dir();
std::optional<std::string> agent_log_dir();

// ---- State -----------------------------------------------------------------

// Escaping of values in line files: "\\" "\n" "\r".
std::string escape(std::string_view v);
std::string unescape(std::string_view v);

class State {
public:
    using Map = std::map<std::string, std::string, std::less<>>;

    // Parses "path=value" lines; '#' lines and blank lines are skipped.
    static State parse(std::string_view text);
    std::string serialise() const;

    // The factory state: the built-in defaults, with the identity taken from
    // NARV_MANUFACTURER, NARV_OUI, NARV_PRODUCT_CLASS, NARV_SERIAL when set.
    static State factory();

    const std::string* get(std::string_view key) const;
    void set(std::string_view key, std::string_view value);
    bool erase(std::string_view key);
    // Removes every key that begins with prefix; the number removed.
    int erase_prefix(std::string_view prefix);
    bool has_prefix(std::string_view prefix) const;
    // Instance numbers n with a key "<prefix><n>." ascending.
    std::vector<int> instances(std::string_view prefix) const;
    const Map& values() const { return values_; }

private:
    Map values_;
};

// One call's hold on the router: the process mutex and a lock file shared
// with other processes, and the state. The state is kept in memory between
// calls and read again only when the file is no longer the one last read or
// written here (another process or a person replaced or edited it); a
// missing file is created from the factory state. commit() writes a changed
// state through, atomically; a change that was not committed is dropped
// (the next call reads the file again).
class Session {
public:
    // A call that only reads needs no lock file: writers replace the state
    // file whole, so a reader sees the old or the new state.
    enum class Access { Read, Write };

    explicit Session(Access access = Access::Write);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return ok_; }
    State& state();
    void touch() { dirty_ = true; }
    bool commit();

private:
    bool lock();

    std::unique_lock<std::mutex> guard_;
    bool locked_ = false;
    bool ok_ = false;
    bool dirty_ = false;
};

// Forgets the state kept in memory (tests that swap files under the router).
void forget_cached_state();

// ---- Change detection ------------------------------------------------------

// Marks one device-function call on this thread: the router's files are
// checked for changes once in it, at its first look at them, instead of at
// every look (the fail file, the state, the journal). Outside any call every
// look checks.
class CallScope {
public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// ---- Journal and failure injection ----------------------------------------

// One line per call: "<function> op=<op> loc=<a>,<b>,<c>,<d> result=<r> value=<v>",
// unless NARV_JOURNAL is "off" or "0" when the plug-in is first used.
bool journal_enabled();
void journal(std::string_view func, std::string_view op, const int* locate, int result,
             std::string_view value);

// The result injected for this function and operation, from the lines
// "<function>=<result>" or "<function>:<op>=<result>" of the fail file.
std::optional<int> injected(std::string_view func, int op);

// True for the results that report success with an action done (0 to 3).
inline bool acts(int result) { return result >= 0 && result <= 3; }

// ---- Device facts ----------------------------------------------------------

inline constexpr std::int32_t kFlashSize = 0x7fe000;
inline constexpr int kDefaultConnReqPort = 7547;

// Name of the WAN address parameter: ExternalIPAddress of the first IP
// connection of the lowest WANConnectionDevice (of the lowest WANDevice)
// that has one, else of the first PPP connection; without any, the name an
// imported model gives; nullopt when the router has no WAN connection.
std::optional<std::string> wan_address_param(const State& s);
// Mirrors the WAN status and address into the store items the agent watches.
void publish_wan(const State& s);

// Seconds since 1970 (wall clock) and the device's boot time from the marker.
std::int64_t now_seconds();
std::int64_t uptime_seconds();

// Tail of the agent's log: at most max_bytes, starting at a line.
std::optional<std::string> agent_log_tail(std::size_t max_bytes);

}  // namespace cwmp::narv
