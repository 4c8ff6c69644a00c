// Entry of the agent: command line, start-up sequence, then the service phase.
#include <array>
#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <cstdlib>
#include <string>
#include <string_view>
#include <syslog.h>
#include <unistd.h>

#include "base/store.h"
#include "connreq/conn_req_server.h"
#include "connreq/stun_client.h"
#include "datamodel/TRF_param.h"
#include "datamodel/param_attri.h"
#include "main/init.h"
#include "notify/CLI.h"
#include "rpc/object.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "state/dl_conf.h"
#include "state/owed_transfers.h"
#include "transfer/download.h"
#include "transfer/task_runner.h"

namespace {

constexpr cwmp::LogSite kLog{0, "cpe_agent.c"};

constexpr const char* kUsage =
    "usage: cpe_agent -F CONF_DIR/ [-P LOG_DIR/] [-L LEVEL] [-M MODE] [-S SIZE]\n"
    "  -F  configuration directory, beginning and ending with \"/\" (required);\n"
    "      it holds param.xml and param_tr181.xml\n"
    "  -P  log directory (default: the configuration directory); log file cpe.log\n"
    "  -L  log level: 1 failures ... 4 tracing (default 4)\n"
    "  -M  log output: 0 standard error (default), 1 log file, 2 both, other: none\n"
    "  -S  log file size in KiB before it moves to cpe.log.bak (default 30)\n"
    "  -h, --help  this text\n"
    "The ACS URL and credentials come from the configuration store (see vexta).\n"
    "Fixed system paths resolve under $CPE_ROOT (default /).\n";

constexpr const char* kHint = "see cpe_agent --help\n";

// What the command line asks before the options are taken: help, or
// nothing because of a word that is no option of the agent.
struct Misuse {
    bool help = false;
    std::string unknown;  // the first word that is no option, "" when none
};

Misuse check_words(int argc, char* argv[]) {
    Misuse m;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-') continue;  // not an option
        if (arg == "-h" || arg == "--help") {
            m.help = true;
            return m;
        }
        if (std::string_view("FMPLS").find(arg[1]) == std::string_view::npos || arg.starts_with("--")) {
            if (m.unknown.empty()) m.unknown = arg;
            continue;
        }
        // The rest of the word, or else the next word, is this option's argument.
        if (arg.size() == 2) ++i;
    }
    return m;
}

// Reports one start-up step of main: a log line and a system-log line.
void report(int level, int line, const char* log_text, const char* syslog_text) {
    if (kLog.enabled(level)) (void)::logger(level, kLog.file, line, "main", "%s", log_text);
    cwmp::runtime::syslog_info(syslog_text);
}

}  // namespace

int main(int argc, char* argv[]) {
#ifdef M_ARENA_MAX
    // One heap for all threads: what a session's handler thread freed (the
    // document of a big answer) then goes back to the system with the trim
    // after the session; the top of a thread's own arena never would. The
    // agent's few threads do not contend for it.
    (void)mallopt(M_ARENA_MAX, 1);
#endif
    const Misuse misuse = check_words(argc, argv);
    if (misuse.help) {
        std::printf("%s", kUsage);
        return 0;
    }
    // An option the agent does not know is a mistake in the command line
    // (perhaps a letter meant for another program): nothing is started.
    if (!misuse.unknown.empty()) {
        std::fprintf(stderr, "cpe_agent: unknown option %s\n%s", misuse.unknown.c_str(), kHint);
        return 2;
    }
    def_level = 4;
    log_size = 30;
    log_out_mode = 0;
    log_module = 0;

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
            std::printf("Option requires a argument\n%s", kHint);
            std::fflush(stdout);
            return -1;
        default: break;  // unknown options were refused above
        }
    }
    if (log_dir.empty()) log_dir = conf_dir;

    // Which WAN connections 1..8 the router has enabled. A store that cannot
    // be used (a damaged file among them) stops the agent here, before
    // agent.conf is rebuilt from it; the store names its file and the reason.
    std::array<int, cwmp::store::kWanEnableCount> wan_enabled{};
    {
        cwmp::store::Session store;
        if (!store.ok()) {
            std::printf("Can't open the configuration store\n");
            std::fflush(stdout);
            ::openlog("Tolvaneer", 0, LOG_USER);
            cwmp::runtime::syslog_info("open_vexta fail.\n");
            return -1;
        }
        for (std::uint32_t k = 0; k < wan_enabled.size(); ++k)
            wan_enabled[k] = store.read_i32(cwmp::store::wan_enable(k), 1) != 0 ? 1 : -1;
    }

    // A peer that closed its end must never end the agent.
    std::signal(SIGPIPE, SIG_IGN);

    ::openlog("Tolvaneer", 0, LOG_USER);

    if (init_cpe() != 0) {
        if (cwmp::logger_initialised()) {
            report(1, __LINE__, "Initialize global variables failed\n", "init_cpe fail.\n");
        } else {
            // The reason is on standard output already; the log never opened.
            cwmp::runtime::syslog_info("init_cpe fail.\n");
            // Directories that were refused are a mistake in the command line.
            if (log_file_path.empty()) std::printf("%s", kHint);
            std::fflush(stdout);
        }
        return -1;
    }
    // Logged once the log is open, so that a start does not begin with the
    // logger's not-open notice.
    CPE_LOG(kLog, 4, "Start Agent main loop\n");
    report(4, __LINE__, "Initialize global variables success\n", "init_cpe success.\n");

    // The start-up copy of the attribute store, put back after a session
    // and used to recover a lost file; its result is not needed to go on.
    (void)cwmp::datamodel::backup_attri_conf();

    // Tasks the task file kept across the last reboot.
    switch (init_unfinished_task()) {
    case 0:
        report(4, __LINE__, "Initialize for unfinished task success\n", "init_unfinished_task success.");
        break;
    case 2:
        report(4, __LINE__, "Can't get task num\n", "init_unfinished_task can't get task num.\n");
        break;
    default:
        report(1, __LINE__, "Initialize for unfinished task failed\n", "init_unfinished_task fail.\n");
        return -1;
    }

    // A download accepted before a power cut that the task file does not
    // name yet: it is run now, so the ACS gets its TransferComplete.
    (void)resume_pending_download();

    // WAN connection instances: 1 to 8 exist, then those the router has not
    // enabled go (instance 1 always stays). Always the TR-098 path.
    {
        cwmp::MutexLock lk(tree_lock);
        for (int k = 0; k < 8; ++k) (void)init_addobj("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.");
        for (int i = 2; i <= 8; ++i) {
            if (wan_enabled[static_cast<std::size_t>(i - 1)] != -1) continue;
            const std::string path = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice." + std::to_string(i) + ".";
            (void)init_deleteobj(path.c_str());
        }
    }
    // The local notification channel: other programs on the router report
    // changed values, instances and settings over the message queue.
    if (init_CLI() != 0) {
        report(1, __LINE__, "Invoke CLI module failed\n", "init_CLI fail.\n");
        return -1;
    }
    report(4, __LINE__, "Invoke CLI module success\n", "init_CLI success.\n");
    if (init_CRS() != 0) {
        report(1, __LINE__, "Invoke init_CRS() failed\n", "init_CRS fail.\n");
        return -1;
    }
    report(4, __LINE__, "Invoke init_CRS() success\n", "init_CRS success.\n");
    if (init_stun() != 0) {
        report(1, __LINE__, "Invoke init_stun() failed\n", "init_stun fail.\n");
        return -1;
    }
    report(4, __LINE__, "Invoke init_stun() success\n", "init_stun success.\n");

    // A transfer outcome that waits to be reported.
    if (init_download_phase2() != 0) {
        report(1, __LINE__, "Initialize for download phase2 failed\n", "init_download_phase2 fail.\n");
        return -1;
    }
    report(4, __LINE__, "Initialize for download phase2 success\n", "init_download_phase2 success.\n");
    // The other TransferCompletes owed from before the start (uploads).
    (void)cwmp::state::restore_owed_transfers();

    // The session cycle for the rest of the process life; it returns only
    // when the start-up events cannot be queued.
    (void)init_event();
    report(1, __LINE__, "Invoke event module failed\n", "init_event fail.\n");
    return -1;
}
