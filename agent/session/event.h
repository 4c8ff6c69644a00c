// The event list that decides when a session opens, the periodic-inform
// timer and the session cycle of the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "datamodel/TRF_param.h"  // tree_lock, taken before event_list_lock

// One pending event: code (up to 64 characters), command key (up to 32) and
// whether it went into an Inform that is not answered yet.
struct event_node {
    char event_code[65];
    char command_key[33];
    int sent;
};

// Any thread adds events; main checks them; the handler marks and removes
// them. Taken after tree_lock (val_changed, the local channel's commands);
// only the logger's lock is taken under it, and it is never held across a
// wait.
extern cwmp::Mutex event_list_lock ACQUIRED_AFTER(tree_lock);
// Insertion order; a code occurs at most once.
extern std::list<event_node> event_list_head GUARDED_BY(event_list_lock);
// Held by main for one session cycle (event_session); guards no data.
extern cwmp::Mutex event_session_lock;

// Seconds the next retry session waits (atomic: set by the transport's
// back-off in post_retry, read by main in check_event).
extern std::atomic<int> retry_interval;

// Copied from the agent configuration by init_iv and read by init_event:
// main thread.
extern char reboot_cmd_key[36];
extern std::atomic<int> flag_reboot;

[[nodiscard]] int init_event_list() EXCLUDES(event_list_lock);
[[nodiscard]] int add_event(const char* code, const char* key) EXCLUDES(event_list_lock);
int modify_event_list() EXCLUDES(event_list_lock);
[[nodiscard]] int check_event() EXCLUDES(event_list_lock);
[[nodiscard]] int event_session() EXCLUDES(event_session_lock, event_list_lock);
[[nodiscard]] int init_iv();
[[nodiscard]] int init_timer();
[[nodiscard]] int init_event();
int check_ip_change();
int set_timer(std::int64_t seconds);

std::int32_t get_g_period_time();
void set_g_period_time(std::int32_t t);
int get_g_period_enable();
void set_g_period_enable(int enable);
int get_g_period_iv();
void set_g_period_iv(int seconds);
int get_flag_periodtime_change();
void set_flag_periodtime_change(int flag);

namespace cwmp::session {

// First periodic instant for reference time t, interval iv (> 0) and now.
std::int64_t first_periodic_time(std::int64_t now, std::int64_t t, std::int64_t iv);

// A copy of the list for tests and the Inform (code, key, sent).
std::vector<event_node> snapshot_events() EXCLUDES(event_list_lock);
// Empties the list (tests).
void clear_events() EXCLUDES(event_list_lock);

}  // namespace cwmp::session
