/*
 * Holds the process-wide path names, the TransferComplete retry limit, the Inform failure count,
 * the session semaphores and the message-size limit, with the functions that set them up.
 * init_conf_path must run after main sets conf_dir and log_dir and before other threads read the
 * path names. It checks both directories, then builds each path by appending a fixed file name.
 * The retry limit is touched only under try_time_lock, while inform_retry and the message-size
 * limit are atomics that need no lock.
 */
#include "runtime/global_res.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "base/file.h"
#include "base/sys.h"
#include "runtime/logger.h"

std::string conf_dir;
std::string log_dir;

std::array<std::string, 2> param_conf_path;
std::string agent_conf_path;
std::string attri_conf_path;
std::string fr_conf_path;
std::string task_conf_path;
std::string stun_conf_path;
std::string udp_replay_path;
std::string dl_conf_path;
std::string log_file_path;
std::string log_file_bak;

cwmp::Mutex try_time_lock;
int max_try_time = 3;
std::atomic<int> inform_retry{0};

cwmp::Semaphore SEM_SEND{0};
cwmp::Semaphore SEM_RECV{0};
cwmp::Semaphore SEM_INFORM{0};
// Starts with one count, so the first wait passes without a post; reset_sys_sem leaves it alone.
cwmp::Semaphore SEM_CONNECTED{1};
cwmp::Semaphore SEM_HANDLER_ABORT{0};

namespace {

constexpr cwmp::LogSite kLog{11, "global_res.c"};

// Starts at the default, so max_message_size answers before set_max_message_size is ever called.
std::atomic<std::size_t> g_max_message_size{cwmp::runtime::kDefaultMaxMessageSize};

// A directory must begin and end with "/", fit the path names and open.
bool check_dir(const std::string& dir, std::size_t max_len, const char* shape_message) {
    // The length bound keeps every appended file name within 256 characters: with kMaxConfDir 238,
    // a 238-character directory plus "tasklist_conf.conf" gives exactly 256.
    if (dir.empty() || dir.front() != '/' || dir.back() != '/' || dir.size() > max_len) {
        std::printf("%s\n", shape_message);
        return false;
    }
    // Tested only after the shape, so a malformed path gets the shape message rather than the open
    // message.
    if (!cwmp::file::is_directory(dir)) {
        std::printf("can not open directory: %s\n", dir.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Both directories are checked before any path is built, so on -1 every path name keeps its
// earlier value.
int init_conf_path() {
    if (!check_dir(conf_dir, cwmp::runtime::kMaxConfDir,
                   "the path of configure file directory should be /dir/."))
        return -1;
    if (!check_dir(log_dir, cwmp::runtime::kMaxLogDir, "the path of log file directory should be /dir/."))
        return -1;
    // Plain concatenation works because check_dir required the trailing "/": conf_dir "/etc/cwmp/"
    // gives "/etc/cwmp/param.xml".
    param_conf_path[0] = conf_dir + "param.xml";
    param_conf_path[1] = conf_dir + "param_tr181.xml";
    agent_conf_path = conf_dir + "agent.conf";
    attri_conf_path = conf_dir + "attri.conf";
    fr_conf_path = conf_dir + "fr.conf";
    task_conf_path = conf_dir + "tasklist_conf.conf";
    stun_conf_path = conf_dir + "stun.conf";
    udp_replay_path = conf_dir + "udp_cr_state";
    dl_conf_path = conf_dir + "dl.conf";
    log_file_path = log_dir + "cpe.log";
    log_file_bak = log_dir + "cpe.log.bak";
    return 0;
}


// The log line is formatted only when this site's filter allows level 4; the time is returned
// either way.
std::int64_t dev_get_cur_time() {
    const std::int64_t t = cwmp::sys::now();
    CPE_LOG(kLog, 4, "current time is %lld\n", static_cast<long long>(t));
    return t;
}

int init_try_time() {
    // Only the Inform failure count is cleared; max_try_time keeps its value.
    inform_retry = 0;
    // A mutex cannot fail to exist; the success line stays for the log reader.
    CPE_LOG(kLog, 4, "Mutex try_time initialization success\n");
    return 0;
}

void set_max_try_time(int n) {
    cwmp::MutexLock lk(try_time_lock);
    max_try_time = n;
}

int get_max_try_time() {
    cwmp::MutexLock lk(try_time_lock);
    return max_try_time;
}

int post_signal(pthread_t thread, int signal) {
    // A value-initialised pthread_t is refused with -1 before pthread_kill is called.
    if (thread == pthread_t{}) return -1;
    if (pthread_kill(thread, signal) == 0) {
        CPE_LOG(kLog, 4, "send signal to thread success\n");
        return 0;
    }
    CPE_LOG(kLog, 1, "send signal to thread failed\n");
    return -1;
}

// SEM_INFORM and SEM_CONNECTED are not reset here, so their counts carry over from one session to
// the next.
int reset_sys_sem() {
    SEM_SEND.reset(0);
    SEM_RECV.reset(0);
    SEM_HANDLER_ABORT.reset(0);
    return 0;
}

namespace cwmp::runtime {

std::size_t max_message_size() { return g_max_message_size.load(std::memory_order_relaxed); }

std::size_t set_max_message_size(std::uint64_t bytes) {
    std::size_t limit = kDefaultMaxMessageSize;
    // 0 selects the 16 MiB default; any other value is clamped in 64 bits before narrowing, so
    // 1000 becomes 320000 and 1 GiB becomes 256 MiB.
    if (bytes != 0) {
        limit = static_cast<std::size_t>(
            std::clamp<std::uint64_t>(bytes, kLeastMaxMessageSize, kMostMaxMessageSize));
    }
    g_max_message_size = limit;
    return limit;
}

}  // namespace cwmp::runtime
