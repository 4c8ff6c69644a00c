#include "state/event_list.h"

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

// Periodic settings: each read and written only through its accessor pair.
std::atomic<int> g_period_enable{0};
std::atomic<int> g_period_iv{0};
std::atomic<std::int32_t> g_period_time{0};
std::atomic<int> flag_periodtime_change{0};

}  // namespace

int init_event_list() {
    cwmp::MutexLock lk(event_list_lock);
    event_list_head.clear();
    return 0;
}

int add_event(const char* code, const char* key) {
    if (code == nullptr) return -1;
    cwmp::MutexLock lk(event_list_lock);
    for (event_node& e : event_list_head) {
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
        cwmp::text::copy(n.command_key, cwmp::text::first_chars(key != nullptr ? key : "", cwmp::text::kCommandKeyChars));
        n.sent = 0;
        event_list_head.push_back(n);
    } catch (const std::bad_alloc&) {
        CPE_LOG(kAlloc, 1, "malloc for event_list_node failed\n");
        return -1;
    }
    return 0;
}

int modify_event_list() {
    cwmp::MutexLock lk(event_list_lock);
    event_list_head.remove_if([](const event_node& e) { return e.sent == 1; });
    for (const event_node& e : event_list_head) CPE_LOG(kLog, 4, "%s existed in event_list\n", e.event_code);
    return 0;
}

int set_timer(std::int64_t seconds) {
    cwmp::sys::sleep_seconds(seconds);
    return 0;
}

std::int32_t get_g_period_time() { return g_period_time.load(); }
void set_g_period_time(std::int32_t t) { g_period_time.store(t); }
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

void mark_events_unsent() {
    cwmp::MutexLock lk(event_list_lock);
    for (event_node& e : event_list_head) e.sent = 0;
}

}  // namespace cwmp::state
