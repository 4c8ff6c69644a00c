/*
 * Writes formatted log lines to stderr, the log file or both, and rotates the file into a single
 * backup once it passes log_size KiB. All file state sits behind one mutex: init_logger opens the
 * file and sets initialised, logger checks the size and writes under the lock, and exit_logger
 * closes the file and clears the flag. A per-thread mute flag, set through ScopedLogMute, drops a
 * thread's lines before the lock is taken. The setting atomics are changed by set_logger and read
 * on each call without the lock.
 */
#include "runtime/logger.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <syslog.h>

#include "base/mutex.h"
#include "base/sys.h"
#include "runtime/global_res.h"

// Defaults: threshold 4, all modules, stderr only, and a 30 KiB file limit.
std::atomic<int> def_level{4};
std::atomic<int> log_module{0};
std::atomic<int> log_out_mode{0};
std::atomic<int> log_size{30};

namespace {

constexpr cwmp::LogSite kInit{9, "logger.c"};
constexpr cwmp::LogSite kSetLogger{12, "logger.c"};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// One log line at a time, rotation included. A leaf: every lock of the agent
// may be held while logging, so nothing is taken under it.
cwmp::Mutex mut;
FilePtr log_file GUARDED_BY(mut);
bool initialised GUARDED_BY(mut) = false;  // init_logger succeeded once
thread_local bool t_muted = false;         // see ScopedLogMute

FilePtr open_append(const std::string& path) {
    // The "e" mode flag is glibc's close-on-exec, so the descriptor is not inherited by programs
    // started with exec.
    return FilePtr(std::fopen(path.c_str(), "ae"));
}

// asctime() without its line feed: "Wed Dec 16 07:34:27 2026".
std::string time_text() {
    const std::time_t t = static_cast<std::time_t>(cwmp::sys::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    // %e pads a one-digit day with a space, as asctime does, so the text keeps asctime's fixed
    // layout; substr keeps at most its 24 characters.
    return std::string(buf, n).substr(0, 24);
}

std::string sys_error() {
    char buf[256];
    // This is the GNU strerror_r, which returns a char pointer (into buf or static text); the text
    // is copied into the string before buf goes out of scope.
    return strerror_r(errno, buf, sizeof buf);
}

[[gnu::format(printf, 6, 0)]] void write_message(std::FILE* out, const std::string& now,
                                                 const char* file, int line, const char* function,
                                                 const char* format, std::va_list ap) {
    // Each line gets the header "time,file[line](function): " and is flushed at once, so it
    // reaches the stream before the lock is released.
    std::fprintf(out, "%s,%s[%d](%s): ", now.c_str(), file, line, function);
    std::vfprintf(out, format, ap);
    std::fflush(out);
}

}  // namespace

// level is ignored here, because CPE_LOG has already filtered by level and module.
int logger(int /*level*/, const char* file, int line, const char* function, const char* format,
           ...) {
    // Checked before the lock and the clock, so a muted thread pays for neither.
    if (t_muted) return 0;
    cwmp::MutexLock lk(mut);
    const std::string now = time_text();

    // A file lost to a failed reopen during rotation is tried again here.
    if (!log_file && initialised) log_file = open_append(log_file_path);
    // The open-file check and rotation run in every mode, so even stderr-only output needs
    // init_logger first.
    if (!log_file) {
        std::printf("%s,logger.c[72](logger):log file has not been open, must initial logger before use LOG(...)\n",
                    now.c_str());
        std::fflush(stdout);
        return -1;
    }

    struct stat st {};
    // A failed stat prints only a notice; the line is still written, without rotation.
    if (::stat(log_file_path.c_str(), &st) != 0) {
        std::printf("%s,logger.c[71](logger):read log file failure\n", now.c_str());
        std::fflush(stdout);
    } else if (static_cast<long long>(st.st_size) > static_cast<long long>(log_size.load()) * 1024) {
        log_file.reset();
        // rename replaces any earlier backup, so only one old log is kept.
        if (std::rename(log_file_path.c_str(), log_file_bak.c_str()) != 0) {
            std::printf("%s,logger.c[81](logger):%s\n", now.c_str(), sys_error().c_str());
            std::fflush(stdout);
            // Keep logging into the file that could not be moved aside.
            log_file = open_append(log_file_path);
            return -1;
        }
        log_file = open_append(log_file_path);
        // log_file stays null while initialised stays true, so the next call tries the open again.
        if (!log_file) {
            std::fprintf(stderr, "%s, logger.c[89](logger): %s\n", now.c_str(), sys_error().c_str());
            return -1;
        }
    }

    std::va_list ap;
    // Each output gets its own va_start and va_end, because a va_list consumed by vfprintf cannot
    // be reused; mode 2 therefore starts it twice.
    switch (log_out_mode.load()) {
    case 0:
        va_start(ap, format);
        write_message(stderr, now, file, line, function, format, ap);
        va_end(ap);
        break;
    case 1:
        va_start(ap, format);
        write_message(log_file.get(), now, file, line, function, format, ap);
        va_end(ap);
        break;
    case 2:
        va_start(ap, format);
        write_message(stderr, now, file, line, function, format, ap);
        va_end(ap);
        va_start(ap, format);
        write_message(log_file.get(), now, file, line, function, format, ap);
        va_end(ap);
        break;
    // Any other mode writes nothing and only flushes the three streams, still returning 0.
    default:
        std::fflush(stderr);
        std::fflush(stdout);
        std::fflush(log_file.get());
        break;
    }
    return 0;
}

int init_logger() {
    // The file is opened before the lock is taken; on failure the earlier file and flag are kept,
    // and on success any earlier file is closed when it is replaced.
    FilePtr f = open_append(log_file_path);
    if (!f) {
        std::fprintf(stderr, "logger.c[155](init_logger):Create log file, %s\n", sys_error().c_str());
        return -1;
    }
    cwmp::MutexLock lk(mut);
    log_file = std::move(f);
    initialised = true;
    return 0;
}

int set_logger(int level, int mode, int size, int module) {
    CPE_LOG(kSetLogger, 4, "received parameter value\nlevel=%d mode=%d log_size= %d module=%d\n", level,
            mode, size, module);
    // Values are stored without range checks; a mode outside 0 to 2 makes logger write nothing.
    def_level = level;
    log_out_mode = mode;
    if (size != 0) log_size = size;
    log_module = module;
    // This matches kSetLogger's own filter under the new settings, so the second line appears only
    // when it would pass anyway.
    if ((module == 0 || module == 12) && level > 3) {
        CPE_LOG(kSetLogger, 4, "after modified parameter value\nlevel=%d mode=%d log_size= %d module=%d\n",
                level, mode, log_size.load(), module);
    }
    return 0;
}

int exit_logger() {
    // Logged before taking mut, because logger takes the same lock.
    if (log_module.load() == 0) CPE_LOG(kInit, 4, "Closed logger\n");
    cwmp::MutexLock lk(mut);
    log_file.reset();
    initialised = false;
    return 0;
}

namespace cwmp {
// An inner mute cannot unmute an outer one, and each destructor restores the state seen at its
// construction, so mutes must end in reverse order.
ScopedLogMute::ScopedLogMute(bool on) : before_(t_muted) { t_muted = before_ || on; }
ScopedLogMute::~ScopedLogMute() { t_muted = before_; }

bool logger_initialised() {
    cwmp::MutexLock lk(mut);
    return initialised;
}

void reset_logger_for_tests() {
    cwmp::MutexLock lk(mut);
    log_file.reset();
    initialised = false;
}
}  // namespace cwmp

namespace cwmp::runtime {
// The text goes in as the argument of "%s", so any "%" in it is printed literally.
void syslog_info(const char* text) { ::syslog(LOG_USER | LOG_INFO, "%s", text); }
}  // namespace cwmp::runtime
