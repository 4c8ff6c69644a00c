#include "core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "generic.h"

namespace cwmp::narv {

// The built-in factory state (conf/narv_defaults.txt, embedded at build time).
extern const unsigned char kDefaultState[];
extern const std::size_t kDefaultStateSize;

namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

std::optional<int> to_int(std::string_view s) {
    int v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (!s.empty() && s.front() == '+') ++b;
    const auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e || b == e) return std::nullopt;
    return v;
}

}  // namespace

std::vector<std::string> own_command_line() {
    std::vector<std::string> args;
    const auto text = file::read_all("/proc/self/cmdline");
    if (!text) return args;
    std::size_t pos = 0;
    while (pos < text->size()) {
        const auto end = text->find('\0', pos);
        const auto stop = end == std::string::npos ? text->size() : end;
        args.emplace_back(text->substr(pos, stop - pos));
        pos = stop + 1;
    }
    return args;
}

std::optional<std::string> own_executable() {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::vector<std::string> emulator_command(const char* value) {
    std::vector<std::string> words;
    if (value == nullptr) return words;
    std::string_view rest = value;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find_first_of(" \t"), rest.size());
        words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return words;
}

namespace {

std::optional<std::string> option_value(const std::vector<std::string>& args, char letter) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-' || a[1] != letter) continue;
        if (a.size() > 2) return a.substr(2);
        if (i + 1 < args.size()) return args[i + 1];
    }
    return std::nullopt;
}

std::string with_slash(std::string d) {
    if (d.empty() || d.back() != '/') d.push_back('/');
    return d;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// Lock order: g_call_mutex, then g_journal_mutex, then g_watch_mutex (a
// leaf: nothing else is taken while it is held).
std::mutex g_call_mutex;
std::mutex g_journal_mutex;
std::mutex g_watch_mutex;
constexpr off_t kJournalLimit = 4 * 1024 * 1024;

// ---- Change detection ------------------------------------------------------
//
// The state, the fail file and the journal all live in one directory. One
// inotify watch on it tells whether any of them may have changed since the
// last call, so an unchanged call needs no stat or open of them: a call first
// drains the events (one non-blocking read), then checks only the files they
// name. Without a watch (no inotify instance to be had, the directory not
// made yet, a new CPE_ROOT) every call checks every file, as a watch set up
// later would have to do once anyway.

enum Change : unsigned {
    kStateChanged = 1,
    kFailChanged = 2,
    kJournalChanged = 4,
    kStateEdited = 8,  // written in place: its stamps may not tell
    kAllChanged = kStateChanged | kFailChanged | kJournalChanged | kStateEdited,
};

struct Watch {
    UniqueFd fd;               // the inotify instance, made at the first call
    bool unavailable = false;  // inotify_init1 failed: check every call
    pid_t pid = 0;             // a forked child must not share the parent's queue
    std::string dir;           // the directory watched, or to be watched
    int wd = -1;               // -1: no watch on dir (yet)
    // Its parent, for the directory itself being removed or replaced: a
    // removed directory that a descriptor still holds (the lock file, the
    // journal) reports nothing on its own watch until that closes.
    int parent_wd = -1;
    unsigned pending = 0;  // per file: may have changed since it was last checked
    // The fail file as last read (nullopt: absent or unreadable).
    std::optional<std::string> fail_text;
    bool fail_known = false;
};
Watch g_watch;  // guarded by g_watch_mutex

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kParentMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

void drop_watch() {
    for (int* wd : {&g_watch.wd, &g_watch.parent_wd}) {
        if (*wd >= 0 && g_watch.fd) (void)::inotify_rm_watch(g_watch.fd.get(), *wd);
        *wd = -1;
    }
    g_watch.pending = kAllChanged;
}

// Watches dir and its parent; false when either cannot be watched.
bool add_watch() {
    const std::string parent = file::dir_of(g_watch.dir);
    g_watch.parent_wd = ::inotify_add_watch(g_watch.fd.get(), parent.c_str(), kParentMask);
    if (g_watch.parent_wd >= 0) g_watch.wd = ::inotify_add_watch(g_watch.fd.get(), g_watch.dir.c_str(), kWatchMask);
    if (g_watch.wd >= 0 && g_watch.wd != g_watch.parent_wd) return true;
    drop_watch();
    return false;
}

// What the events queued since the last drain say may have changed.
void drain_events() {
    alignas(inotify_event) char buf[16384];
    constexpr std::size_t kMaxEvent = sizeof(inotify_event) + NAME_MAX + 1;
    for (;;) {
        const ssize_t n = ::read(g_watch.fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) drop_watch();  // cannot tell: check everything
            return;
        }
        const auto got = static_cast<std::size_t>(n);
        std::size_t pos = 0;
        while (pos + sizeof(inotify_event) <= got) {
            inotify_event ev{};
            std::memcpy(&ev, buf + pos, sizeof ev);
            const std::size_t name_at = pos + sizeof ev;
            if (ev.len > got - name_at) break;
            pos = name_at + ev.len;
            if (ev.mask & IN_Q_OVERFLOW) {
                g_watch.pending = kAllChanged;
                continue;
            }
            const std::string_view name(buf + name_at, ::strnlen(buf + name_at, ev.len));
            if (ev.wd == g_watch.parent_wd && ev.wd >= 0) {
                // The directory (or its parent) went away, moved or was
                // replaced: watch the path afresh.
                if ((ev.mask & kGone) != 0 || name == std::string_view(g_watch.dir).substr(g_watch.dir.rfind('/') + 1))
                    drop_watch();
                continue;
            }
            if (ev.wd != g_watch.wd || ev.wd < 0) continue;  // a watch dropped earlier
            if ((ev.mask & kGone) != 0) {
                drop_watch();
                continue;
            }
            if (name == "state")
                g_watch.pending |= (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0 ? kStateChanged | kStateEdited
                                                                                 : kStateChanged;
            else if (name == "fail")
                g_watch.pending |= kFailChanged;
            else if (name == "journal" && (ev.mask & ~std::uint32_t{IN_MODIFY | IN_CLOSE_WRITE}) != 0)
                g_watch.pending |= kJournalChanged;  // its own appends do not matter
        }
        // A read that left room for the largest event emptied the queue.
        if (got + kMaxEvent <= sizeof buf) return;
    }
}

// Calls in progress on this thread, and whether the events were drained
// since the outermost one began: events queued later are concurrent with
// the call and are seen by the next one.
thread_local int t_call_depth = 0;
thread_local bool t_drained = false;

// Which of the files in `which`, in directory dir, may have changed since
// they were last checked here; clears them. Called with g_watch_mutex held.
unsigned take_changes(unsigned which, const std::string& dir) {
    if (g_watch.dir == dir && g_watch.wd >= 0 && t_call_depth > 0 && t_drained) {
        const unsigned changed = g_watch.pending & which;
        g_watch.pending &= ~which;
        return changed;
    }
    const pid_t pid = ::getpid();
    if (g_watch.pid != pid) {
        g_watch.fd.reset();
        g_watch.unavailable = false;
        g_watch.wd = -1;
        g_watch.parent_wd = -1;
        g_watch.pid = pid;
    }
    if (g_watch.unavailable) return which;
    if (!g_watch.fd) {
        g_watch.fd = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!g_watch.fd) {
            g_watch.unavailable = true;
            return which;
        }
        g_watch.wd = -1;
        g_watch.parent_wd = -1;
    }
    if (g_watch.dir != dir) {
        drop_watch();
        g_watch.dir = dir;
    }
    if (g_watch.wd >= 0) drain_events();
    if (g_watch.wd < 0) {
        // Changes before the watch was in place are unknown: check all once.
        g_watch.pending = kAllChanged;
        if (!add_watch()) return which;
    }
    t_drained = t_call_depth > 0;
    const unsigned changed = g_watch.pending & which;
    g_watch.pending &= ~which;
    return changed;
}

}  // namespace

CallScope::CallScope() {
    if (t_call_depth++ == 0) t_drained = false;
}

CallScope::~CallScope() { --t_call_depth; }

namespace {

unsigned take_changes_locked(unsigned which, const std::string& dir) {
    std::lock_guard lk(g_watch_mutex);
    return take_changes(which, dir);
}

}  // namespace

// ---- Files -----------------------------------------------------------------


bool write_file_atomic(const std::string& path, std::string_view content, unsigned mode) {
    return file::make_dirs(file::dir_of(path)) && file::write_atomic(path, content, mode);
}

std::optional<std::string> agent_conf_dir() {
    if (auto d = env("NARV_AGENT_CONF_DIR")) return with_slash(*d);
    if (auto d = option_value(own_command_line(), 'F')) return with_slash(*d);
    return std::nullopt;
}

std::optional<std::string> agent_log_dir() {
    if (auto d = env("NARV_AGENT_LOG_DIR")) return with_slash(*d);
    const auto args = own_command_line();
    if (auto d = option_value(args, 'P')) return with_slash(*d);
    if (auto d = option_value(args, 'F')) return with_slash(*d);
    return std::nullopt;
}

// ---- State -----------------------------------------------------------------

std::string escape(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (const char c : v) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescape(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char n = v[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += v[i];
        }
    }
    return out;
}

State State::parse(std::string_view text) {
    State s;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        s.values_[std::string(line.substr(0, eq))] = unescape(line.substr(eq + 1));
    }
    return s;
}

std::string State::serialise() const {
    std::string out = "# State of the simulated router: one path=value per line.\n";
    for (const auto& [k, v] : values_) {
        out += k;
        out += '=';
        out += escape(v);
        out += '\n';
    }
    return out;
}

State State::factory() {
    // An imported model brings its own factory state.
    const std::optional<std::string> imported = imported_factory();
    State s = imported ? parse(*imported)
                       : parse(std::string_view(reinterpret_cast<const char*>(kDefaultState), kDefaultStateSize));
    struct Seed {
        const char* var;
        const char* key;
        std::size_t max;
    };
    static constexpr Seed seeds[] = {
        {"NARV_MANUFACTURER", "InternetGatewayDevice.DeviceInfo.Manufacturer", 64},
        {"NARV_OUI", "InternetGatewayDevice.DeviceInfo.ManufacturerOUI", 6},
        {"NARV_PRODUCT_CLASS", "InternetGatewayDevice.DeviceInfo.ProductClass", 64},
        {"NARV_SERIAL", "InternetGatewayDevice.DeviceInfo.SerialNumber", 64},
    };
    for (const Seed& seed : seeds) {
        if (auto v = env(seed.var)) s.set(seed.key, v->substr(0, seed.max));
    }
    return s;
}

const std::string* State::get(std::string_view key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

void State::set(std::string_view key, std::string_view value) {
    const auto it = values_.find(key);
    if (it != values_.end())
        it->second = std::string(value);
    else
        values_.emplace(std::string(key), std::string(value));
}

bool State::erase(std::string_view key) {
    const auto it = values_.find(key);
    if (it == values_.end()) return false;
    values_.erase(it);
    return true;
}

int State::erase_prefix(std::string_view prefix) {
    int n = 0;
    auto it = values_.lower_bound(prefix);
    while (it != values_.end() && std::string_view(it->first).starts_with(prefix)) {
        it = values_.erase(it);
        ++n;
    }
    return n;
}

bool State::has_prefix(std::string_view prefix) const {
    const auto it = values_.lower_bound(prefix);
    return it != values_.end() && std::string_view(it->first).starts_with(prefix);
}

std::vector<int> State::instances(std::string_view prefix) const {
    std::set<int> found;
    for (auto it = values_.lower_bound(prefix);
         it != values_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
        std::string_view rest = std::string_view(it->first).substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        const std::string_view num = rest.substr(0, dot);
        if (num.front() == '0') continue;  // "01" is not instance 1
        if (auto n = to_int(num); n && *n > 0) found.insert(*n);
    }
    return {found.begin(), found.end()};
}

namespace {

// What a state file was when it was last read or written here: a file with
// the same identity holds the same text.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileId of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// The state kept between calls, for one state file (CPE_ROOT may change
// between tests of one process). Guarded by g_call_mutex.
struct Cached {
    std::string path;
    std::optional<FileId> id;  // empty: read the file at the next call
    State state;
    std::string lock_path;
    UniqueFd lock_fd;  // kept open; flocked for the length of each call
    bool swept = false;  // stale temporaries removed once for this path
};
Cached g_cached;

// A file's time stamps come from a coarse clock: a file changed less than
// this long before it was read may change again with the same stamps, so
// its text is not trusted to stay as read.
constexpr std::int64_t kRacyNanoseconds = 100'000'000;

bool racy(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t age = (static_cast<std::int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                             (now.tv_nsec - st.st_mtim.tv_nsec);
    return age < kRacyNanoseconds;
}

// Reads the state file into the cache; false when it cannot be read.
bool load_state(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    g_cached.state = State::parse(text);
    if (racy(st))
        g_cached.id.reset();
    else
        g_cached.id = FileId::of(st);
    return true;
}

}  // namespace

void forget_cached_state() {
    std::lock_guard lk(g_call_mutex);
    g_cached.id.reset();
}

Session::Session(Access access) : guard_(g_call_mutex) {
    const std::string& path = state_path();
    if (g_cached.path != path) {
        g_cached.path = path;
        g_cached.id.reset();
        g_cached.swept = false;
        g_cached.lock_fd.reset();
    }
    if ((access == Access::Write || !g_cached.swept) && !lock()) return;
    if (!g_cached.swept) {
        // Every writer of the state holds this lock: a temporary of it now is
        // what a writer that died left (it may hold the router's secrets).
        (void)file::remove_stale_temporaries(path);
        g_cached.swept = true;
    }
    // Nothing in the directory changed: the state read or written last is
    // still what the file holds.
    const unsigned changed = take_changes_locked(kStateChanged | kStateEdited, file::dir_of(path));
    if (changed == 0 && g_cached.id) {
        ok_ = true;
        return;
    }
    // An edit in place within one tick of the clock keeps size and stamps.
    if ((changed & kStateEdited) != 0) g_cached.id.reset();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !lock()) return;
        // Another process may have made it meanwhile.
        if (::stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return;
            // First use: the router leaves the factory with its default state.
            g_cached.state = State::factory();
            g_cached.id.reset();
            dirty_ = true;
            ok_ = commit();
            return;
        }
    }
    if (g_cached.id && *g_cached.id == FileId::of(st)) {
        ok_ = true;
        return;
    }
    ok_ = load_state(path);
    if (!ok_) g_cached.id.reset();
}

// The lock file, kept open between calls, locked until the call ends.
bool Session::lock() {
    if (locked_) return true;
    const std::string& path = lock_path();
    if (!g_cached.lock_fd || g_cached.lock_path != path) {
        g_cached.lock_fd.reset();
        if (!file::make_dirs(file::dir_of(path))) return false;
        g_cached.lock_fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!g_cached.lock_fd) return false;
        g_cached.lock_path = path;
    }
    while (::flock(g_cached.lock_fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    locked_ = true;
    return true;
}

Session::~Session() {
    // A change that was not written through must not outlive the call.
    if (dirty_) g_cached.id.reset();
    if (locked_) (void)::flock(g_cached.lock_fd.get(), LOCK_UN);
}

State& Session::state() { return g_cached.state; }

bool Session::commit() {
    if (!dirty_) return true;
    const std::string& path = g_cached.path;
    if (!lock()) {
        g_cached.id.reset();
        return false;
    }
    (void)file::remove_stale_temporaries(path);
    if (!write_file_atomic(path, g_cached.state.serialise(), 0600)) {
        g_cached.id.reset();
        return false;
    }
    struct stat st {};
    // The text just written is what the file holds.
    if (::stat(path.c_str(), &st) == 0)
        g_cached.id = FileId::of(st);
    else
        g_cached.id.reset();
    dirty_ = false;
    return true;
}

// ---- Journal and failure injection ----------------------------------------

bool journal_enabled() {
    // Read once: a fleet or a benchmark turns the journal off for the life
    // of the process; tests and people leave it on (the default).
    static const bool enabled = [] {
        const auto v = env("NARV_JOURNAL");
        return !(v && (*v == "off" || *v == "0"));
    }();
    return enabled;
}

void journal(std::string_view func, std::string_view op, const int* locate, int result,
             std::string_view value) {
    if (!journal_enabled()) return;
    std::string line(func);
    line += " op=";
    line += op;
    line += " loc=";
    for (int i = 0; i < 4; ++i) {
        if (i) line += ',';
        line += std::to_string(locate != nullptr ? locate[i] : 0);
    }
    line += " result=" + std::to_string(result) + " value=" + escape(value) + '\n';

    // The journal stays open between calls; it is opened again when the
    // file at its path is no longer the one open here (moved aside at its
    // limit, or removed by a test or a person).
    static struct {
        std::string path;
        UniqueFd fd;
        dev_t dev = 0;
        ino_t ino = 0;
    } open_journal;
    std::lock_guard lk(g_journal_mutex);
    const std::string& path = journal_path();
    const bool moved = take_changes_locked(kJournalChanged, file::dir_of(path)) != 0;
    struct stat st {};
    if (!moved && open_journal.fd && open_journal.path == path) {
        // Still the file at the path: only its size matters.
        if (::fstat(open_journal.fd.get(), &st) != 0 || st.st_size > kJournalLimit) open_journal.fd.reset();
        if (open_journal.fd) {
            (void)file::write_all(open_journal.fd.get(), line);
            return;
        }
    }
    bool present = ::stat(path.c_str(), &st) == 0;
    if (present && st.st_size > kJournalLimit) {
        ::rename(path.c_str(), (path + ".1").c_str());
        present = false;
    }
    if (!open_journal.fd || open_journal.path != path || !present || st.st_dev != open_journal.dev ||
        st.st_ino != open_journal.ino) {
        open_journal.fd.reset();
        if (!present && !file::make_dirs(file::dir_of(path))) return;
        open_journal.fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (!open_journal.fd || ::fstat(open_journal.fd.get(), &st) != 0) {
            open_journal.fd.reset();
            return;
        }
        open_journal.path = path;
        open_journal.dev = st.st_dev;
        open_journal.ino = st.st_ino;
    }
    (void)file::write_all(open_journal.fd.get(), line);
}

namespace {

// The fail file's text, read again only when it may have changed.
std::optional<std::string> fail_text() {
    const std::string& path = fail_path();
    std::lock_guard lk(g_watch_mutex);
    const std::string dir = file::dir_of(path);
    const bool changed = take_changes(kFailChanged, dir) != 0;
    // Kept only while a watch on this directory stands.
    const bool watched = g_watch.wd >= 0 && g_watch.dir == dir;
    if (!changed && watched && g_watch.fail_known) return g_watch.fail_text;
    auto text = file::read_all(path);
    g_watch.fail_known = watched;
    g_watch.fail_text = text;
    return text;
}

}  // namespace

std::optional<int> injected(std::string_view func, int op) {
    const auto text = fail_text();
    if (!text) return std::nullopt;
    std::optional<int> any_op;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string line = trim(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string lhs = trim(std::string_view(line).substr(0, eq));
        const auto value = to_int(trim(std::string_view(line).substr(eq + 1)));
        if (!value) continue;
        const auto colon = lhs.find(':');
        if (std::string_view(lhs).substr(0, colon) != func) continue;
        if (colon == std::string::npos) {
            if (!any_op) any_op = value;
        } else if (to_int(std::string_view(lhs).substr(colon + 1)) == op) {
            return value;
        }
    }
    return any_op;
}

// ---- Device facts ----------------------------------------------------------

namespace {
constexpr std::string_view kWanDevicePrefix = "InternetGatewayDevice.WANDevice.";
}

std::optional<std::string> wan_address_param(const State& s) {
    const auto devices = s.instances(kWanDevicePrefix);
    for (const char* kind : {"WANIPConnection.", "WANPPPConnection."}) {
        for (const int d : devices) {
            const std::string wcd = std::string(kWanDevicePrefix) + std::to_string(d) + ".WANConnectionDevice.";
            for (const int w : s.instances(wcd)) {
                const std::string conn = wcd + std::to_string(w) + "." + kind;
                const auto ids = s.instances(conn);
                if (!ids.empty()) return conn + std::to_string(ids.front()) + ".ExternalIPAddress";
            }
        }
    }
    // An imported model without such a connection (a TR-181 device, say)
    // names its own.
    const ImportedModel m = imported_model();
    if (m.model && !m.model->wan_fallback().empty()) return m.model->wan_fallback();
    return std::nullopt;
}

void publish_wan(const State& s) {
    std::int32_t status = 0;
    unsigned char addr[4] = {0, 0, 0, 0};
    if (const auto name = wan_address_param(s)) {
        constexpr std::string_view kAddress = "ExternalIPAddress";
        const std::string* ip = s.get(*name);
        if (name->ends_with(kAddress)) {
            const std::string base = name->substr(0, name->size() - kAddress.size());
            const std::string* st = s.get(base + "ConnectionStatus");
            const std::string* en = s.get(base + "Enable");
            if (st != nullptr && *st == "Connected" && (en == nullptr || *en != "0")) status = 2;
        } else if (ip != nullptr) {
            // A model's own WAN address has no connection status beside it:
            // an address means connected.
            status = 2;
        }
        if (ip != nullptr && ::inet_pton(AF_INET, ip->c_str(), addr) != 1) {
            std::memset(addr, 0, 4);
            if (!name->ends_with(kAddress)) status = 0;
        }
    }
    store::Session st;
    if (!st.ok()) return;
    // Best effort: the agent reads the items again on its next check.
    if (st.read_i32(store::kWanStatus, 1) != status) (void)st.write_i32(store::kWanStatus, status, 1);
    const auto old = st.read_bytes(store::kWanAddress, 4, 1);
    if (std::memcmp(old.data(), addr, 4) != 0) (void)st.write(store::kWanAddress, addr, 1);
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t uptime_seconds() {
    const auto text = file::read_all(marker_path());
    if (!text) return 0;
    long long boot = 0;
    const std::string t = trim(*text);
    const auto r = std::from_chars(t.data(), t.data() + t.size(), boot);
    if (r.ec != std::errc()) return 0;
    const std::int64_t up = now_seconds() - boot;
    return up > 0 ? up : 0;
}

std::optional<std::string> agent_log_tail(std::size_t max_bytes) {
    const auto dir = agent_log_dir();
    if (!dir) return std::nullopt;
    auto text = file::read_all(*dir + "cpe.log");
    if (!text) return std::nullopt;
    if (text->size() <= max_bytes) return text;
    std::string tail = text->substr(text->size() - max_bytes);
    const auto nl = tail.find('\n');
    if (nl != std::string::npos && nl + 1 < tail.size()) tail.erase(0, nl + 1);
    return tail;
}

}  // namespace cwmp::narv
