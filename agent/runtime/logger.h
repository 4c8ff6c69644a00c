// The agent's one logging facility. Call sites filter first (module and
// level) so that a disabled message costs no formatting, lock or clock.
#pragma once

#include <atomic>

// Logging settings: threshold, module filter (0 = all), output mode
// (0 stderr, 1 file, 2 both, other: nothing) and log file limit in KiB.
// Atomics: set at start-up and by set_logger (the local channel), read by
// every thread that logs.
extern std::atomic<int> def_level;
extern std::atomic<int> log_module;
extern std::atomic<int> log_out_mode;
extern std::atomic<int> log_size;

[[gnu::format(printf, 5, 6)]] int logger(int level, const char* file, int line,
                                         const char* function, const char* format, ...);
[[nodiscard]] int init_logger();
int set_logger(int level, int mode, int size, int module);
int exit_logger();

namespace cwmp {

// Where a message comes from: the module number its filter tests and the
// source file name written in its header.
struct LogSite {
    int module;
    const char* file;

    bool enabled(int level) const {
        const int m = log_module.load(std::memory_order_relaxed);
        return (m == 0 || m == module) && def_level.load(std::memory_order_relaxed) >= level;
    }
};

// While one lives with `on`, the lines of the calling thread are dropped:
// input from outsiders is logged at a rate limit, so that a flood of it
// cannot push the rest out of the log.
class ScopedLogMute {
public:
    explicit ScopedLogMute(bool on);
    ~ScopedLogMute();
    ScopedLogMute(const ScopedLogMute&) = delete;
    ScopedLogMute& operator=(const ScopedLogMute&) = delete;

private:
    bool before_;
};

// Whether init_logger has succeeded (a line logged before that is refused
// with a notice on standard output).
bool logger_initialised();

// Test-only: closes the log file and forgets the initialisation.
void reset_logger_for_tests();

}  // namespace cwmp

namespace cwmp::runtime {
// Writes one system-log line at user.info.
void syslog_info(const char* text);
}  // namespace cwmp::runtime

// CPE_LOG(site, level, format, ...): the filtered call of logger().
#define CPE_LOG(site, level, ...)                                           \
    do {                                                                    \
        if ((site).enabled(level))                                          \
            (void)::logger((level), (site).file, __LINE__, __func__, __VA_ARGS__); \
    } while (0)
