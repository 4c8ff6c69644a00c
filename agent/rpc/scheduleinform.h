// ScheduleInform: answered at once; a detached timer thread per request
// queues the scheduled session's events after the delay.
#pragma once

#include <cstdint>
#include <string>

#include "base/xml.h"

// Handles the request; 0 when the response or a 9003 fault was built, -1
// when nothing could be answered or the timer could not be prepared.
[[nodiscard]] int process_schedule_inform(cwmp::xml::Node* method);
// Starts the detached timer thread for one request (its own copies of the
// delay and the key); 0, or -1 when the thread could not be prepared. A
// thread that cannot be started is only logged (0).
[[nodiscard]] int process_delay_time(std::int32_t delay_seconds, const std::string& command_key);
// The timer thread's body: sleeps the delay on the agent's clock, then
// queues "3 SCHEDULED" and "M ScheduleInform" with the key and posts
// SEM_INFORM.
void func_delay_seconds(std::int32_t delay_seconds, std::string command_key);

namespace cwmp::rpc {
// Longest DelaySeconds accepted (a larger one is answered with 9003).
inline constexpr std::int64_t kMaxDelaySeconds = 2147483647;
void register_schedule_inform();
}  // namespace cwmp::rpc
