// Threads for short jobs that each want a thread of their own (a session's
// receive, send and handler loops): a job runs as on a detached std::thread,
// never behind another job, but a thread whose job ended waits a while for
// the next one instead of ending, so that a session does not pay for
// creating and ending three threads.
#pragma once

#include <cstddef>
#include <functional>

namespace cwmp {

// Runs job on an idle worker, or on a new thread when none is idle. Throws
// std::system_error when no thread can be created, as std::thread does.
void run_detached(std::function<void()> job);

// Workers idle now (tests).
std::size_t idle_workers();

}  // namespace cwmp
