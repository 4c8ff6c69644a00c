// Process-wide resources shared by many modules: file path names, the agent
// clock, the TransferComplete retry limit, the session semaphores.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <string>

#include "base/mutex.h"
#include "base/semaphore.h"

// Configuration and log directories from the command line; each must begin
// and end with "/". Set by main before any other thread starts.
extern std::string conf_dir;
extern std::string log_dir;

// Path names, made once at start-up by init_conf_path (main thread, before
// any other thread starts); read-only afterwards.
extern std::array<std::string, 2> param_conf_path;  // param.xml, param_tr181.xml
extern std::string agent_conf_path;
extern std::string attri_conf_path;
extern std::string fr_conf_path;
extern std::string task_conf_path;
extern std::string stun_conf_path;
// The last accepted UDP connection request (timestamp, message ID), kept
// across restarts so that a captured one cannot be replayed after a reboot.
extern std::string udp_replay_path;
extern std::string dl_conf_path;
extern std::string log_file_path;
extern std::string log_file_bak;

// TransferComplete retry limit and its lock (a leaf), through
// get_max_try_time / set_max_try_time.
extern cwmp::Mutex try_time_lock;
extern int max_try_time GUARDED_BY(try_time_lock);
// Consecutive failed Inform attempts (atomic: raised by post_retry, cleared
// by an accepted InformResponse, read by the Inform).
extern std::atomic<int> inform_retry;

// Session semaphores (created by init_cpe; SEM_SEND, SEM_RECV and
// SEM_HANDLER_ABORT reset at every session start by reset_sys_sem). Each
// keeps its count under its own lock; docs/session.md says who posts and
// who waits.
extern cwmp::Semaphore SEM_SEND;
extern cwmp::Semaphore SEM_RECV;
extern cwmp::Semaphore SEM_INFORM;
extern cwmp::Semaphore SEM_CONNECTED;
extern cwmp::Semaphore SEM_HANDLER_ABORT;

[[nodiscard]] int init_conf_path();
// The agent's clock: UTC seconds since 1970, whatever the time zone says
// (every time the agent sends is UTC), 64 bits wide (past 2038 on 32-bit
// processors too).
std::int64_t dev_get_cur_time();
[[nodiscard]] int init_try_time();
void set_max_try_time(int n) EXCLUDES(try_time_lock);
int get_max_try_time() EXCLUDES(try_time_lock);
int post_signal(pthread_t thread, int signal);
int reset_sys_sem();

namespace cwmp::runtime {
// Longest directories whose path names still fit in 256 characters.
inline constexpr std::size_t kMaxConfDir = 256 - 18;  // "tasklist_conf.conf"
inline constexpr std::size_t kMaxLogDir = 256 - 11;   // "cpe.log.bak"

// The largest HTTP message, header and body, the session sends to or takes
// from the ACS: a message buffer grows up to it and returns to its usual
// size afterwards. Set at start-up from store item 0x300071 (0 or absent:
// the default; values outside the range are brought into it), read by the
// session threads.
inline constexpr std::size_t kUsualMessageSize = 320000;
inline constexpr std::size_t kDefaultMaxMessageSize = 16 * 1024 * 1024;
inline constexpr std::size_t kLeastMaxMessageSize = kUsualMessageSize;
inline constexpr std::size_t kMostMaxMessageSize = 256 * 1024 * 1024;
std::size_t max_message_size();
// Sets the limit (0: the default), brought into the range; returns the
// limit now in force.
std::size_t set_max_message_size(std::uint64_t bytes);

}  // namespace cwmp::runtime
