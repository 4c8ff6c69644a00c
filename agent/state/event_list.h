// The event list that decides when a session opens, and the periodic-inform
// settings. Any thread queues events; the session cycle reads them and the
// Inform marks and removes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "datamodel/TRF_param.h"  // tree_lock, taken before event_list_lock

// One pending event: code (up to 64 characters), command key (up to 32
// characters) and whether it went into an Inform that is not answered yet.
struct event_node {
    char event_code[65];
    char command_key[cwmp::text::kCommandKeySize];
    int sent;
};

// Any thread adds events; main checks them; the handler marks and removes
// them. Taken after tree_lock (val_changed, the local channel's commands);
// only the logger's lock is taken under it, and it is never held across a
// wait.
extern cwmp::Mutex event_list_lock ACQUIRED_AFTER(tree_lock);
// Insertion order; a code occurs at most once.
extern std::list<event_node> event_list_head GUARDED_BY(event_list_lock);

[[nodiscard]] int init_event_list() EXCLUDES(event_list_lock);
[[nodiscard]] int add_event(const char* code, const char* key) EXCLUDES(event_list_lock);
int modify_event_list() EXCLUDES(event_list_lock);
// Sleeps for that many seconds of the agent's clock; 0.
int set_timer(std::int64_t seconds);

// The periodic-inform reference time, seconds since 1970 (UTC).
std::int64_t get_g_period_time();
void set_g_period_time(std::int64_t t);
int get_g_period_enable();
void set_g_period_enable(int enable);
int get_g_period_iv();
void set_g_period_iv(int seconds);
int get_flag_periodtime_change();
void set_flag_periodtime_change(int flag);

namespace cwmp::state {

// A copy of the list for tests and the Inform (code, key, sent).
std::vector<event_node> snapshot_events() EXCLUDES(event_list_lock);
// Empties the list (tests).
void clear_events() EXCLUDES(event_list_lock);
// The retry wait: arm, then wait up to `seconds` of agent time or until "6
// CONNECTION REQUEST" is queued after the arming (a connection request ends
// the wait: the ACS wants a session now); true when it was.
void arm_connection_request_wait();
bool wait_for_connection_request(std::int64_t seconds);
// Marks every event as not yet sent, so that the next session reports them
// again (a session that was redirected elsewhere before its Inform was
// accepted).
void mark_events_unsent() EXCLUDES(event_list_lock);

}  // namespace cwmp::state
