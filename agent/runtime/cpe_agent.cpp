// Entry of the agent: command line, start-up sequence, then the service phase.
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "datamodel/CLI.h"
#include "datamodel/param_attri.h"
#include "runtime/init.h"
#include "runtime/logger.h"
#include "runtime/store.h"
#include "session/event.h"

namespace {

constexpr cwmp::LogSite kLog{0, "cpe_agent.c"};

// Reports one start-up step of main: a log line and a system-log line.
void report(int level, int line, const char* log_text, const char* syslog_text) {
    if (kLog.enabled(level)) (void)::logger(level, kLog.file, line, "main", "%s", log_text);
    cwmp::runtime::syslog_info(syslog_text);
}

}  // namespace

int main(int argc, char* argv[]) {
    def_level = 4;
    log_size = 30;
    log_out_mode = 0;
    log_module = 0;
    CPE_LOG(kLog, 4, "Start Agent main loop\n");

    conf_dir.clear();
    log_dir.clear();
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, ":F:M:P:L:S:")) != -1) {
        switch (opt) {
        case 'F': conf_dir = optarg; break;
        case 'P': log_dir = optarg; break;
        case 'L': def_level = std::atoi(optarg); break;
        case 'M': log_out_mode = std::atoi(optarg); break;
        case 'S': log_size = std::atoi(optarg); break;
        case ':':
            std::printf("Option requires a argument\n");
            std::fflush(stdout);
            return -1;
        default: break;  // unknown options are ignored
        }
    }
    if (log_dir.empty()) log_dir = conf_dir;

    // Which WAN connections 1..8 the router has enabled.
    std::array<int, 8> wan_enabled{};
    {
        cwmp::runtime::Store store;
        for (unsigned k = 0; k < wan_enabled.size(); ++k)
            wan_enabled[k] = store.read_i32(0x410101 + 0x10 * k, 1) != 0 ? 1 : -1;
    }

    // A peer that closed its end must never end the agent.
    std::signal(SIGPIPE, SIG_IGN);

    ::openlog("Tolvaneer", 0, LOG_USER);

    if (init_cpe() != 0) {
        report(1, __LINE__, "Initialize global variables failed\n", "init_cpe fail.\n");
        return -1;
    }
    report(4, __LINE__, "Initialize global variables success\n", "init_cpe success.\n");

    // The start-up copy of the attribute store, put back after a session
    // and used to recover a lost file; its result is not needed to go on.
    (void)cwmp::datamodel::backup_attri_conf();

    // The local notification channel: other programs on the router report
    // changed values, instances and settings over the message queue.
    if (init_CLI() != 0) {
        report(1, __LINE__, "Invoke CLI module failed\n", "init_CLI fail.\n");
        return -1;
    }
    report(4, __LINE__, "Invoke CLI module success\n", "init_CLI success.\n");

    // The session cycle for the rest of the process life; it returns only
    // when the start-up events cannot be queued.
    (void)init_event();
    report(1, __LINE__, "Invoke event module failed\n", "init_event fail.\n");
    return -1;
}
