/*
 * Keeps the list of changed parameter names that the next Inform reports, and a bounded table of
 * the agent's own device writes. val_changed looks up each name, adds names with notification 1 or
 * 2 through add_changed_param, then queues one value-change event and, for notification 2, posts
 * SEM_INFORM. note_own_write records the value read back after a write, and take_own_echo later
 * compares the device's current value with it, using up one pending note for each matching echo.
 * flush_changed_param_list drops the reported entries and clears every note, so a note lasts only
 * until the next accepted session.
 */
#include "state/changed_params.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <new>
#include <tuple>

#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/event_list.h"

cwmp::Mutex changed_param_name_list_lock;
std::list<param_list_node> changed_param_name_list_head;

namespace {

constexpr cwmp::LogSite kLog{3, "CLI.c"};

// ---- The agent's own writes ------------------------------------------------

// A device function and the instance it was called for.
using WriteKey = std::tuple<std::string, std::array<std::int32_t, 4>>;

struct OwnWrite {
    // Several writes to the same function and instance before their echoes arrive each raise this;
    // each matching echo uses one up.
    int pending = 0;        // writes whose echo has not come yet
    bool readable = false;  // the value could be read back
    std::array<char, 256> value{};
    // Sequence number taken from own_write_age; when the table is full, the entry with the
    // smallest one is evicted.
    std::uint64_t age = 0;
};

// Bounded: the notes of one session, and an ACS that writes more parameters
// than this in one session loses only the oldest notes.
constexpr std::size_t kMaxOwnWrites = 1024;

cwmp::Mutex own_writes_lock;  // a leaf: nothing is taken or called under it
std::map<WriteKey, OwnWrite> own_writes GUARDED_BY(own_writes_lock);
std::uint64_t own_write_age GUARDED_BY(own_writes_lock) = 0;

// A null locate gives an all-zero instance; otherwise exactly four values are copied, so locate
// must point to at least four.
WriteKey write_key(const char* func, const std::int32_t* locate) {
    std::array<std::int32_t, 4> loc{};
    if (locate != nullptr) std::copy_n(locate, loc.size(), loc.begin());
    return {func, loc};
}

// The current value through the device function into a cleared buffer; a
// text or one int32, whichever the function writes.
bool read_raw(const char* func, const std::int32_t* locate, std::array<char, 256>& out) {
    // Cleared first, so an int32 result is followed by zeros and the whole array compares the same
    // way every time.
    out.fill('\0');
    if (call_dev_func(func, 0, out.data(), locate) != 0) return false;
    // Forces a terminator, so strcmp in same_value stops inside the 256 bytes even when the
    // function filled them all.
    out.back() = '\0';
    return true;
}

bool same_value(char type, const std::array<char, 256>& a, const std::array<char, 256>& b) {
    // For i, u and b types the function writes one int32, so only its four bytes are compared; any
    // other type is compared as text.
    if (type == 'i' || type == 'u' || type == 'b') return std::memcmp(a.data(), b.data(), sizeof(std::int32_t)) == 0;
    return std::strcmp(a.data(), b.data()) == 0;
}

}  // namespace

int init_changed_param_name_list() {
    cwmp::MutexLock lk(changed_param_name_list_lock);
    changed_param_name_list_head.clear();
    return 0;
}

int add_changed_param(const char* name) {
    if (name == nullptr) return -1;
    cwmp::MutexLock lk(changed_param_name_list_lock);
    for (const param_list_node& n : changed_param_name_list_head) {
        // Only unreported entries count as duplicates, compared over at most 255 characters, so a
        // name that was already reported is added again as a new node.
        if (n.reported == 0 && std::strncmp(n.name, name, sizeof n.name - 1) == 0) {
            CPE_LOG(kLog, 4, "node %s already exists in changed_param_name_list\n", name);
            return 0;
        }
    }
    try {
        param_list_node n{};
        cwmp::text::copy(n.name, name);
        changed_param_name_list_head.push_back(n);
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "malloc for param_list_node failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Add node %s into changed_param_name_list success\n", name);
    return 0;
}

int flush_changed_param_list() {
    {
        cwmp::MutexLock lk(changed_param_name_list_lock);
        // Only entries marked reported exactly 1 are removed; the unreported ones stay for the
        // next Inform.
        changed_param_name_list_head.remove_if([](const param_list_node& n) {
            if (n.reported != 1) return false;
            CPE_LOG(kLog, 4, "free param_list_node:%d\n", static_cast<int>(sizeof n));
            return true;
        });
    }
    // A new session was accepted: the writes of the last one are history.
    cwmp::state::clear_own_writes();
    return 0;
}

int val_changed(std::span<const std::string> names) {
    int highest = 0;
    for (const std::string& name : names) {
        const cwmp::datamodel::Found found = param_search(name.c_str());
        if (found.param == nullptr) {
            CPE_LOG(kLog, 1, "Not find %s.\n", name.c_str());
            return -1;
        }
        // Values other than 0, 1 and 2 are logged and skipped without stopping the loop.
        const int noti = found.param->noti;
        if (noti == 1 || noti == 2) {
            if (add_changed_param(name.c_str()) != 0) {
                CPE_LOG(kLog, 1, noti == 1 ? "Invoke add_changed_param(%s) failed.\n"
                                           : "Invoke add_changed_param(%s) failed\n",
                        name.c_str());
                return -1;
            }
            if (noti == 1) {
                CPE_LOG(kLog, 4, "Invoke add_changed_param(%s) success.\n", name.c_str());
                CPE_LOG(kLog, 4, "Parameter's notification is 1. Agent will send this parameter to acs in next inform.\n");
            } else {
                CPE_LOG(kLog, 4, "Invoke add_changed_param(%s) success\n", name.c_str());
                CPE_LOG(kLog, 4, "Parameter's notification is 2.Agent will send this parameter to acs at once.\n");
            }
            // Example: names with notification 1, 2 and 1 give highest 2, which queues one event
            // and posts SEM_INFORM once.
            if (noti > highest) highest = noti;
        } else if (noti == 0) {
            CPE_LOG(kLog, 4, "Parameter's notification is 0.Agent willnot notify acs.\n");
        } else {
            CPE_LOG(kLog, 1, "Wrong notification value(%d) of %s\n", noti, name.c_str());
        }
    }
    if (highest > 0) {
        // Queued once per call, not once per name.
        if (add_event("4 VALUE CHANGE", "") != 0) {
            CPE_LOG(kLog, 1, "Add VALUE CHANGED node in event_list failed\n");
            return -1;
        }
        CPE_LOG(kLog, 4, "Add VALUE CHANGED node in event_list success\n");
        if (highest == 2) SEM_INFORM.post();
    }
    return highest;
}

namespace cwmp::state {

void drop_changed_params_below(std::string_view path) {
    if (path.empty()) return;
    cwmp::MutexLock lk(changed_param_name_list_lock);
    changed_param_name_list_head.remove_if([&](const param_list_node& n) {
        // A plain prefix test on the stored name; reported entries are kept.
        return n.reported == 0 && cwmp::text::view(n.name).starts_with(path);
    });
}

void note_own_write(const char* func_name, const std::int32_t* locate) {
    if (func_name == nullptr) return;
    std::array<char, 256> value{};
    // The device read happens before the lock is taken, so own_writes_lock stays a leaf.
    const bool readable = read_raw(func_name, locate, value);
    WriteKey key = write_key(func_name, locate);
    cwmp::MutexLock lk(own_writes_lock);
    // Eviction happens only for a new key when the table is full; an existing key is updated in
    // place. The search for the oldest is a linear scan over at most 1024 entries.
    if (own_writes.size() >= kMaxOwnWrites && own_writes.find(key) == own_writes.end()) {
        const auto oldest = std::min_element(own_writes.begin(), own_writes.end(),
                                             [](const auto& a, const auto& b) { return a.second.age < b.second.age; });
        own_writes.erase(oldest);
    }
    OwnWrite& w = own_writes[std::move(key)];
    ++w.pending;
    w.readable = readable;
    w.value = value;
    // Refreshed on every write, so a key written again becomes the newest and the last one to be
    // evicted.
    w.age = ++own_write_age;
}

bool take_own_echo(const TR_param& param) {
    // A parameter without a parent is keyed with an all-zero instance, the same key that
    // note_own_write builds for a null locate.
    const std::int32_t* locate = param.parent != nullptr ? param.parent->locate.data() : nullptr;
    const WriteKey key = write_key(param.dev_func, locate);
    OwnWrite noted;
    {
        cwmp::MutexLock lk(own_writes_lock);
        const auto it = own_writes.find(key);
        if (it == own_writes.end()) return false;
        // Copied so that the lock is released during the device read below.
        noted = it->second;
    }
    std::array<char, 256> now{};
    // Counts as an echo when the value was unreadable after the write, is unreadable now, or still
    // equals the noted value.
    const bool echo = !noted.readable || !read_raw(param.dev_func, locate, now) || same_value(param.type, noted.value, now);
    cwmp::MutexLock lk(own_writes_lock);
    const auto it = own_writes.find(key);
    // A flush may have cleared the note in the meantime; the result then stands without any note
    // to update.
    if (it == own_writes.end()) return echo;
    // Example: pending 2 and a match leaves 1 and returns true; the next match reaches 0, erases
    // the note and returns true. A mismatch always erases the note.
    if (echo && --it->second.pending > 0) return true;
    own_writes.erase(it);
    return echo;
}

void clear_own_writes() {
    cwmp::MutexLock lk(own_writes_lock);
    own_writes.clear();
}

std::size_t own_write_count() {
    cwmp::MutexLock lk(own_writes_lock);
    std::size_t n = 0;
    // Sums the pending writes, not the number of keys.
    for (const auto& [key, w] : own_writes) n += static_cast<std::size_t>(w.pending);
    return n;
}

std::vector<param_list_node> snapshot_changed_params() {
    cwmp::MutexLock lk(changed_param_name_list_lock);
    // Returns a copy, so callers can read it without holding the lock.
    return {changed_param_name_list_head.begin(), changed_param_name_list_head.end()};
}
void clear_changed_params() {
    cwmp::MutexLock lk(changed_param_name_list_lock);
    changed_param_name_list_head.clear();
}
}  // namespace cwmp::state
