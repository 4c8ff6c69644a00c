// The event list that decides when a session opens, the periodic-inform
// timer and the session cycle of the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// One pending event: code (up to 64 characters), command key (up to 32) and
// whether it went into an Inform that is not answered yet.
struct event_node {
    char event_code[65];
    char command_key[33];
    int sent;
};

// Insertion order; a code occurs at most once.
extern std::list<event_node> event_list_head;
extern std::mutex event_list_lock;
extern std::mutex event_session_lock;

// Seconds the next retry session waits (set by the transport's back-off).
extern std::atomic<int> retry_interval;

// Copied from the agent configuration by init_iv.
extern char reboot_cmd_key[36];
extern std::atomic<int> flag_reboot;

[[nodiscard]] int init_event_list();
[[nodiscard]] int add_event(const char* code, const char* key);
int modify_event_list();
[[nodiscard]] int check_event();
[[nodiscard]] int event_session();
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
std::vector<event_node> snapshot_events();
// Empties the list (tests).
void clear_events();

}  // namespace cwmp::session
