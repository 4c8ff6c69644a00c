// The session cycle of the main thread (when an Inform is due, opening the
// transport and the handler), the periodic-inform timer, the start-up events
// and the detection of a changed WAN address. The event list itself is
// state/event_list.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/mutex.h"
#include "base/text.h"
#include "state/event_list.h"

// Held by main for one session cycle (event_session); guards no data.
extern cwmp::Mutex event_session_lock;

// Seconds the next retry session waits (atomic: set by the transport's
// back-off in post_retry, read by main in check_event).
extern std::atomic<int> retry_interval;

// Copied from the agent configuration by init_iv and read by init_event:
// main thread.
extern char reboot_cmd_key[cwmp::text::kCommandKeySize];
extern std::atomic<int> flag_reboot;

[[nodiscard]] int check_event() EXCLUDES(event_list_lock);
[[nodiscard]] int event_session() EXCLUDES(event_session_lock, event_list_lock);
[[nodiscard]] int init_iv();
[[nodiscard]] int init_timer();
[[nodiscard]] int init_event();
int check_ip_change();

namespace cwmp::session {

// First periodic instant for reference time t, interval iv (> 0) and now.
std::int64_t first_periodic_time(std::int64_t now, std::int64_t t, std::int64_t iv);

}  // namespace cwmp::session
