#include "notify/CLI.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/file.h"
#include "base/sys.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "datamodel/param_attri.h"
#include "notify/cli_queue.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/changed_params.h"
#include "state/event_list.h"

namespace {

constexpr cwmp::LogSite kLog{3, "CLI.c"};

namespace cli = cwmp::cli;

constexpr const char* kIntervalName = "InternetGatewayDevice.ManagementServer.PeriodicInformInterval";
constexpr const char* kEnableName = "InternetGatewayDevice.ManagementServer.PeriodicInformEnable";
constexpr const char* kTimeName = "InternetGatewayDevice.ManagementServer.PeriodicInformTime";

// ---- Commands --------------------------------------------------------------

// Value changes the router announced: its echoes of the agent's own writes
// are dropped, the rest go through the notification attributes.
int report_changes(const std::vector<std::string>& names) REQUIRES(tree_lock) {
    std::vector<std::string> changed;
    changed.reserve(names.size());
    for (const std::string& name : names) {
        const cwmp::datamodel::Found found = param_search(name.c_str());
        if (found.param != nullptr && cwmp::state::take_own_echo(*found.param)) {
            CPE_LOG(kLog, 4, "%s was set by the ACS in this session, not reported\n", name.c_str());
            continue;
        }
        changed.push_back(name);
    }
    if (changed.empty()) return 0;
    const int r = val_changed(changed);
    if (r == -1) {
        CPE_LOG(kLog, 1, "call val_changed() failed.\n");
        return -1;
    }
    if (r == 2) SEM_INFORM.post();
    return 0;
}

int acs_changed() {
    if (add_event("0 BOOTSTRAP", "") != 0) {
        CPE_LOG(kLog, 1, "Add BOOTSTRAP node in event_list failed\n");
        CPE_LOG(kLog, 1, "call ACL_changed() failed.\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Add BOOTSTRAP node in event_list success\n");
    SEM_INFORM.post();
    CPE_LOG(kLog, 4, "call ACL_changed() success.\n");
    return 0;
}

// ---- The queue -------------------------------------------------------------

// The queue of this configuration directory, created owner-only when absent
// (and made owner-only when an earlier run left it open to others); -1 when
// it cannot be had. The key is predictable, so another local user may have
// made the queue first, to send the agent commands: a queue whose owner or
// creator is not the agent's own user is removed and made anew (messages in
// it are dropped), and when that is not possible the queue is not served.
int open_queue(key_t key) {
    const uid_t self = ::geteuid();
    // A squatter may make it again between the removal and the creation: a
    // few rounds, then give up.
    for (int round = 0; round < 3; ++round) {
        const int id = ::msgget(key, IPC_CREAT | 0600);
        if (id < 0) return -1;
        msqid_ds ds{};
        if (::msgctl(id, IPC_STAT, &ds) != 0) {
            CPE_LOG(kLog, 1, "Can't examine the message queue: %s\n", std::strerror(errno));
            return -1;
        }
        if (ds.msg_perm.uid == self && ds.msg_perm.cuid == self) {
            if ((ds.msg_perm.mode & 0777) != 0600) {
                ds.msg_perm.mode = static_cast<decltype(ds.msg_perm.mode)>((ds.msg_perm.mode & ~0777u) | 0600u);
                if (::msgctl(id, IPC_SET, &ds) != 0)
                    CPE_LOG(kLog, 1, "Can't make the message queue owner-only: %s\n", std::strerror(errno));
            }
            return id;
        }
        CPE_LOG(kLog, 1, "The message queue belongs to uid %u (made by uid %u), not to the agent's uid %u: removed\n",
                static_cast<unsigned>(ds.msg_perm.uid), static_cast<unsigned>(ds.msg_perm.cuid),
                static_cast<unsigned>(self));
        if (::msgctl(id, IPC_RMID, nullptr) != 0) {
            CPE_LOG(kLog, 1, "Can't remove the message queue of another user (%s): local notifications are not served\n",
                    std::strerror(errno));
            return -1;
        }
    }
    CPE_LOG(kLog, 1, "Another user keeps making the message queue: local notifications are not served\n");
    return -1;
}

// The listening socket that marks the running agent: loopback only (nothing
// is ever accepted on it), bound again every 3 seconds while another agent
// holds the port.
cwmp::UniqueFd listen_marker() {
    cwmp::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        CPE_LOG(kLog, 1, "Create socket failed.\n");
        return fd;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(cwmp::notify::cli_port()));
    while (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        CPE_LOG(kLog, 1, "Bind sockfd failed.\n");
        cwmp::sys::sleep_seconds(3);
    }
    if (::listen(fd.get(), 1) != 0) {
        CPE_LOG(kLog, 1, "Listen sockfd failed.\n");
        fd.reset();
        return fd;
    }
    CPE_LOG(kLog, 4, "listen ok.\n");
    return fd;
}

void serve_queue() {
    const std::string& file = param_conf_path[0];
    CPE_LOG(kLog, 4, "filenm:%s\n", file.c_str());
    const std::optional<key_t> key = cli::queue_key(file);
    int id = key ? open_queue(*key) : -1;
    if (id < 0) {
        CPE_LOG(kLog, 1, "msgget failed.\n");
        CPE_LOG(kLog, 4, "Creat message queue failed.\n");
        return;
    }
    cli::Message msg;
    for (;;) {
        std::memset(msg.mtext, 0, sizeof msg.mtext);
        // MSG_NOERROR: a message longer than the text is cut (and then
        // refused below) instead of blocking the queue for ever.
        const ssize_t n = ::msgrcv(id, &msg, sizeof msg.mtext, 0, MSG_NOERROR);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            CPE_LOG(kLog, 1, "msgrcv failed.\n");
            CPE_LOG(kLog, 4, "Read message queue failed.\n");
            CPE_LOG(kLog, 1, "Receive wrong MQ string.\n");
            // A queue removed under the agent is made again; other failures
            // are not retried in a tight loop.
            cwmp::sys::sleep_seconds(1);
            if (err == EIDRM || err == EINVAL) {
                const int again = open_queue(*key);
                if (again >= 0) id = again;
            }
            continue;
        }
        const std::optional<std::string_view> text = cli::message_text(msg.mtext, static_cast<std::size_t>(n));
        if (!text) {
            CPE_LOG(kLog, 1, "Receive wrong MQ string.\n");
            continue;
        }
        if (kLog.enabled(4)) {
            const std::string shown(*text);
            CPE_LOG(kLog, 4, "text = %s\n", shown.c_str());
        }
        int r;
        {
            cwmp::MutexLock lk(tree_lock);
            r = process_mq(*text);
        }
        if (r == 0)
            CPE_LOG(kLog, 4, "Invoke process_mq() success\n");
        else
            CPE_LOG(kLog, 1, "Invoke process_mq() failed\n");
    }
}

}  // namespace

int init_CLI() {
    cwmp::datamodel::set_write_observer(cwmp::state::note_own_write);
    try {
        std::thread([] {
            try {
                func_CLI();
            } catch (const std::exception& e) {
                CPE_LOG(kLog, 1, "Thread p_CLI ended: %s\n", e.what());
            }
        }).detach();
    } catch (const std::exception&) {
        CPE_LOG(kLog, 1, "Create thread p_CLI failed\n");
        return -1;
    }
    return 0;
}

void func_CLI() {
    CPE_LOG(kLog, 4, "Thread p_CLI is running.\n");
    // Held for the life of the thread: a second agent waits for the port.
    const cwmp::UniqueFd marker = listen_marker();
    if (!marker) return;
    serve_queue();
}

int process_mq(std::string_view text) {
    const cli::ParseResult parsed = cli::parse_command(text);
    if (!parsed.command) {
        CPE_LOG(kLog, 4, "%s\n", parsed.error.c_str());
        CPE_LOG(kLog, 1, "Receive wrong MQ string.\n");
        return -1;
    }
    const cli::ParsedCommand& c = *parsed.command;
    switch (c.command) {
    case cli::Command::Bootstrap: return acs_changed();
    case cli::Command::ValueChanged: return report_changes(c.names);
    case cli::Command::Logger:
        if (set_logger(c.numbers[0], c.numbers[1], c.numbers[2], c.numbers[3]) != 0) {
            CPE_LOG(kLog, 1, "call set_logger() failed.\n");
            return -1;
        }
        CPE_LOG(kLog, 4, "call set_logger() success.\n");
        return 0;
    case cli::Command::MaxTryTime: set_max_try_time(c.numbers[0]); return 0;
    case cli::Command::PeriodicInterval:
        set_g_period_iv(c.numbers[0]);
        return report_changes({kIntervalName});
    case cli::Command::AddObjects:
        for (const auto& [path, number] : c.objects) {
            CPE_LOG(kLog, 4, "name = %s\n", path.c_str());
            CPE_LOG(kLog, 4, "instance_num = %d\n", number);
            if (add_multi_obj(path.c_str(), number) != 0) {
                CPE_LOG(kLog, 1, "Add object %s failed\n", path.c_str());
                return -1;
            }
        }
        return 0;
    case cli::Command::DeleteObjects:
        for (const std::string& path : c.names) {
            if (del_multi_obj(path.c_str()) != 0) {
                CPE_LOG(kLog, 1, "Del object %s failed\n", path.c_str());
                return -1;
            }
        }
        return 0;
    case cli::Command::PeriodicEnable:
        set_g_period_enable(c.numbers[0]);
        return report_changes({kEnableName});
    case cli::Command::PeriodicTime:
        set_g_period_time(c.seconds);
        set_flag_periodtime_change(1);
        return report_changes({kTimeName});
    }
    CPE_LOG(kLog, 1, "Receive wrong MQ string.\n");
    return -1;
}

int add_multi_obj(const char* path, int number) {
    const std::string_view p = path != nullptr ? path : "";
    const cwmp::datamodel::Found found = p.ends_with('.') ? param_search(path) : cwmp::datamodel::Found{};
    if (found.obj == nullptr) {
        CPE_LOG(kLog, 1, "search object %s failed\n", path != nullptr ? path : "");
        return -1;
    }
    // Instance numbers start at 1; 0 is the template.
    if (number < 1 || add_object_tree(number, found.obj) != 0) {
        CPE_LOG(kLog, 1, "Add obj to parameter tree failed.\n");
        return -1;
    }
    return 0;
}

int del_multi_obj(const char* path) {
    const std::string p = path != nullptr ? path : "";
    CPE_LOG(kLog, 4, "objname = %s\n", p.c_str());
    const cwmp::datamodel::Found found = p.ends_with('.') ? param_search(p.c_str()) : cwmp::datamodel::Found{};
    if (found.obj == nullptr) {
        CPE_LOG(kLog, 1, "search object %s failed\n", p.c_str());
        return -1;
    }
    // The last element must be an instance number: "....Object.12."
    const std::size_t last = p.rfind('.', p.size() - 2);
    const std::string_view number =
        last == std::string::npos ? std::string_view{} : std::string_view(p).substr(last + 1, p.size() - last - 2);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        CPE_LOG(kLog, 1, "object is not a instance of multi object\n");
        return -1;
    }
    const std::string parent = p.substr(0, last + 1);
    CPE_LOG(kLog, 4, "The path object is %s\n", parent.c_str());
    const cwmp::datamodel::Found multi = param_search(parent.c_str());
    if (multi.obj == nullptr) {
        CPE_LOG(kLog, 1, "Search object %s failed\n", parent.c_str());
        return -1;
    }
    if (del_attri_conf(p.c_str()) != 0) {
        CPE_LOG(kLog, 1, "Del attri.conf failed.\n");
        return -1;
    }
    // Names below the instance would make the next Inform read parameters
    // that no longer exist.
    cwmp::state::drop_changed_params_below(p);
    return del_object(multi.obj, found.obj);
}

namespace cwmp::notify {

int cli_port() {
    const char* v = std::getenv("CPE_CLI_PORT");
    if (v == nullptr || *v == '\0') return cli::kDefaultPort;
    const std::optional<int> port = cli::decimal(v);
    if (!port || *port < 0 || *port > 65535) {
        CPE_LOG(kLog, 1, "CPE_CLI_PORT=%s is no port, using %d\n", v, cli::kDefaultPort);
        return cli::kDefaultPort;
    }
    return *port;
}

}  // namespace cwmp::notify
