/*
 * Holds the pending event list under event_list_lock, where a code appears at most once and codes
 * the Inform marked sent are removed. A separately locked wake flag lets a queued "6 CONNECTION
 * REQUEST" cut the retry wait short. Callers arm the wait, which clears the flag, and then wait;
 * add_event sets the flag only after event_list_lock is released, so the two locks are never held
 * together. The periodic settings are atomics read and written through their accessor pairs.
 */
#include "state/event_list.h"

#include <chrono>
#include <cstring>
#include <new>

#include "base/sys.h"
#include "base/text.h"
#include "runtime/logger.h"

cwmp::Mutex event_list_lock;
std::list<event_node> event_list_head;

namespace {

constexpr cwmp::LogSite kLog{7, "event.c"};
constexpr cwmp::LogSite kAlloc{8, "event.c"};

constexpr std::string_view kConnectionRequest = "6 CONNECTION REQUEST";

// A connection request ends the retry wait: the ACS wants a session now.
// Leaf lock, never held with event_list_lock.
cwmp::Mutex g_retry_wake_lock;
cwmp::CondVar g_retry_wake;
bool g_retry_woken GUARDED_BY(g_retry_wake_lock) = false;

// Only true wakes waiters; false is the arming and clears any earlier request.
void set_retry_woken(bool woken) {
    cwmp::MutexLock lk(g_retry_wake_lock);
    g_retry_woken = woken;
    if (woken) g_retry_wake.notify_all();
}

// Periodic settings: each read and written only through its accessor pair.
std::atomic<int> g_period_enable{0};
std::atomic<int> g_period_iv{0};
std::atomic<std::int64_t> g_period_time{0};
std::atomic<int> flag_periodtime_change{0};

}  // namespace

int init_event_list() {
    cwmp::MutexLock lk(event_list_lock);
    event_list_head.clear();
    return 0;
}

namespace {

int add_event_locked(const char* code, const char* key) EXCLUDES(event_list_lock) {
    cwmp::MutexLock lk(event_list_lock);
    for (event_node& e : event_list_head) {
        // Codes are compared on up to 64 characters. A repeated code keeps its first command key
        // and is only made unsent again, so an event already in an unanswered Inform is reported
        // in the next one as well.
        if (std::strncmp(e.event_code, code, sizeof e.event_code - 1) == 0) {
            if (e.sent != 0) {
                e.sent = 0;
                CPE_LOG(kLog, 4, "Add %s success\n", code);
            } else {
                CPE_LOG(kLog, 4, "node %s already exists in event_list\n", code);
            }
            return 0;
        }
    }
    try {
        event_node n{};
        cwmp::text::copy(n.event_code, code);
        // A null key is stored as empty; longer keys are cut to kCommandKeyChars.
        cwmp::text::copy(n.command_key, cwmp::text::first_chars(key != nullptr ? key : "", cwmp::text::kCommandKeyChars));
        n.sent = 0;
        event_list_head.push_back(n);
    } catch (const std::bad_alloc&) {
        CPE_LOG(kAlloc, 1, "malloc for event_list_node failed\n");
        return -1;
    }
    return 0;
}

}  // namespace

int add_event(const char* code, const char* key) {
    if (code == nullptr) return -1;
    const int r = add_event_locked(code, key);
    // Runs after add_event_locked has returned and released event_list_lock. Only a code that was
    // queued or re-armed wakes the wait.
    if (r == 0 && kConnectionRequest == code) set_retry_woken(true);
    return r;
}

int modify_event_list() {
    cwmp::MutexLock lk(event_list_lock);
    // Only events marked 1 go; events added again since they were sent were reset to 0 and stay.
    event_list_head.remove_if([](const event_node& e) { return e.sent == 1; });
    for (const event_node& e : event_list_head) CPE_LOG(kLog, 4, "%s existed in event_list\n", e.event_code);
    return 0;
}

int set_timer(std::int64_t seconds) {
    cwmp::sys::sleep_seconds(seconds);
    return 0;
}

std::int64_t get_g_period_time() { return g_period_time.load(); }
void set_g_period_time(std::int64_t t) { g_period_time.store(t); }
int get_g_period_enable() { return g_period_enable.load(); }
void set_g_period_enable(int enable) { g_period_enable.store(enable); }
int get_g_period_iv() { return g_period_iv.load(); }
void set_g_period_iv(int seconds) { g_period_iv.store(seconds); }
int get_flag_periodtime_change() { return flag_periodtime_change.load(); }
void set_flag_periodtime_change(int flag) { flag_periodtime_change.store(flag); }

namespace cwmp::state {

std::vector<event_node> snapshot_events() {
    cwmp::MutexLock lk(event_list_lock);
    return {event_list_head.begin(), event_list_head.end()};
}

void clear_events() {
    cwmp::MutexLock lk(event_list_lock);
    event_list_head.clear();
}

void arm_connection_request_wait() { set_retry_woken(false); }

bool wait_for_connection_request(std::int64_t seconds) {
    // Converts agent seconds to real time. With seconds of 0 or below, the test-clock branch is
    // skipped and the deadline is already reached, so the call returns at once unless the flag is
    // set.
    const auto real = cwmp::sys::real_duration(std::chrono::milliseconds(seconds * 1000));
    if (seconds > 0 && real.count() == 0) {
        // A clock whose time moves only when slept on (tests): the wait is
        // that sleep, unless the request is already there.
        {
            cwmp::MutexLock lk(g_retry_wake_lock);
            if (g_retry_woken) return true;
        }
        cwmp::sys::sleep_seconds(seconds);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + real;
    cwmp::MutexLock lk(g_retry_wake_lock);
    // The flag is checked again after every wake, so a wake without a request goes back to waiting
    // until the deadline.
    while (!g_retry_woken) {
        if (!g_retry_wake.wait_until(g_retry_wake_lock, deadline) && !g_retry_woken) return false;
    }
    return true;
}

void mark_events_unsent() {
    cwmp::MutexLock lk(event_list_lock);
    for (event_node& e : event_list_head) e.sent = 0;
}

}  // namespace cwmp::state
