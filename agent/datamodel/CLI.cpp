/*
 * Runs the local command channel and tracks pending value-change notifications. init_CLI installs
 * note_own_write as the data model's write observer, then starts a detached thread. The thread
 * binds a loopback marker port and serves a System V message queue keyed by the first
 * configuration file. Each message is parsed and dispatched by process_mq while tree_lock is held.
 * Router-announced changes pass through report_changes, where echoes of the agent's own writes are
 * dropped using the own_writes notes. The remaining changes go to val_changed, which adds them to
 * changed_param_name_list by notification level and queues "4 VALUE CHANGE".
 * flush_changed_param_list drops the reported entries and clears the notes when a new session
 * begins.
 */
#include "datamodel/CLI.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <new>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "base/file.h"
#include "base/sys.h"
#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/cli_queue.h"
#include "datamodel/dev_lib.h"
#include "datamodel/param_attri.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"

// Guards changed_param_name_list_head. Every function here that reads or writes the list takes
// this lock.
cwmp::Mutex changed_param_name_list_lock;
// Entries with reported == 0 are pending for an Inform. flush_changed_param_list removes those
// with reported == 1.
std::list<param_list_node> changed_param_name_list_head;

namespace {

constexpr cwmp::LogSite kLog{3, "CLI.c"};

namespace cli = cwmp::cli;

constexpr const char* kIntervalName = "InternetGatewayDevice.ManagementServer.PeriodicInformInterval";
constexpr const char* kEnableName = "InternetGatewayDevice.ManagementServer.PeriodicInformEnable";
constexpr const char* kTimeName = "InternetGatewayDevice.ManagementServer.PeriodicInformTime";

// ---- The agent's own writes ------------------------------------------------

// A device function and the instance it was called for.
using WriteKey = std::tuple<std::string, std::array<std::int32_t, 4>>;

// One note per device function and instance. The value is the one read back just after the agent's
// write, and `age` orders notes for eviction.
struct OwnWrite {
    int pending = 0;        // writes whose echo has not come yet
    bool readable = false;  // the value could be read back
    std::array<char, 256> value{};
    std::uint64_t age = 0;
};

// Bounded: the notes of one session, and an ACS that writes more parameters
// than this in one session loses only the oldest notes.
constexpr std::size_t kMaxOwnWrites = 1024;

// Device reads happen outside this lock, in note_own_write and take_own_echo, so it is never held
// across a device call.
cwmp::Mutex own_writes_lock;  // a leaf: nothing is taken or called under it
std::map<WriteKey, OwnWrite> own_writes GUARDED_BY(own_writes_lock);
std::uint64_t own_write_age GUARDED_BY(own_writes_lock) = 0;

WriteKey write_key(const char* func, const std::int32_t* locate) {
    // Only the first four locate entries are part of the key. A null locate gives all zeros.
    std::array<std::int32_t, 4> loc{};
    if (locate != nullptr) std::copy_n(locate, loc.size(), loc.begin());
    return {func, loc};
}

// The current value through the device function into a cleared buffer; a
// text or one int32, whichever the function writes.
bool read_raw(const char* func, const std::int32_t* locate, std::array<char, 256>& out) {
    // Clearing first keeps the text NUL-terminated and the bytes beyond a written int32 defined,
    // so both comparisons in same_value see stable bytes.
    out.fill('\0');
    if (call_dev_func(func, 0, out.data(), locate) != 0) return false;
    // Forces termination even if the device function filled the whole buffer.
    out.back() = '\0';
    return true;
}

bool same_value(char type, const std::array<char, 256>& a, const std::array<char, 256>& b) {
    // Types 'i', 'u' and 'b' are compared as the first four raw bytes. Any other type is compared
    // as text.
    if (type == 'i' || type == 'u' || type == 'b') return std::memcmp(a.data(), b.data(), sizeof(std::int32_t)) == 0;
    return std::strcmp(a.data(), b.data()) == 0;
}

// ---- Commands --------------------------------------------------------------

// Value changes the router announced: its echoes of the agent's own writes
// are dropped, the rest go through the notification attributes.
int report_changes(const std::vector<std::string>& names) REQUIRES(tree_lock) {
    std::vector<std::string> changed;
    changed.reserve(names.size());
    for (const std::string& name : names) {
        const cwmp::datamodel::Found found = param_search(name.c_str());
        // take_own_echo uses up one pending note. If the value now differs from what the agent
        // wrote, the name is reported anyway.
        if (found.param != nullptr && cwmp::datamodel::take_own_echo(*found.param)) {
            CPE_LOG(kLog, 4, "%s was set by the ACS in this session, not reported\n", name.c_str());
            continue;
        }
        changed.push_back(name);
    }
    if (changed.empty()) return 0;
    // val_changed posts SEM_INFORM itself when it returns 2.
    const int r = val_changed(changed);
    if (r == -1) {
        CPE_LOG(kLog, 1, "call val_changed() failed.\n");
        return -1;
    }
    if (r == 2) SEM_INFORM.post();
    return 0;
}

int acs_changed() {
    // A changed ACS is announced as a BOOTSTRAP event, and the informer is woken to send it.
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
        // IPC_CREAT with 0600 opens the existing queue or creates an owner-only one. Its actual
        // owner is checked next.
        const int id = ::msgget(key, IPC_CREAT | 0600);
        if (id < 0) return -1;
        msqid_ds ds{};
        if (::msgctl(id, IPC_STAT, &ds) != 0) {
            CPE_LOG(kLog, 1, "Can't examine the message queue: %s\n", std::strerror(errno));
            return -1;
        }
        // Both the current owner and the creator must be this user. A queue created by another
        // user and later handed over is still removed.
        if (ds.msg_perm.uid == self && ds.msg_perm.cuid == self) {
            // Only the permission bits are rewritten, and the other mode bits are kept. If that
            // fails, the queue is still used.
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
        // After a successful removal, the next round creates the queue again.
        if (::msgctl(id, IPC_RMID, nullptr) != 0) {
            CPE_LOG(kLog, 1, "Can't remove the message queue of another user (%s): local notifications are not served\n",
                    std::strerror(errno));
            return -1;
        }
    }
    // Three rounds in which another user's queue was removed, and the queue still was not the
    // agent's own.
    CPE_LOG(kLog, 1, "Another user keeps making the message queue: local notifications are not served\n");
    return -1;
}

// The listening socket that marks the running agent: loopback only (nothing
// is ever accepted on it), bound again every 3 seconds while another agent
// holds the port.
cwmp::UniqueFd listen_marker() {
    // SOCK_CLOEXEC keeps the marker from being inherited by programs the agent starts.
    cwmp::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        CPE_LOG(kLog, 1, "Create socket failed.\n");
        return fd;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(cwmp::datamodel::cli_port()));
    // The bind is retried every 3 seconds with no limit, so this call blocks while another process
    // holds the port.
    while (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        CPE_LOG(kLog, 1, "Bind sockfd failed.\n");
        cwmp::sys::sleep_seconds(3);
    }
    // A backlog of 1 is enough, because connections are never accepted.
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
    // The queue key comes from the first configuration path, so agents with different
    // configuration directories use different queues.
    const std::optional<key_t> key = cli::queue_key(file);
    int id = key ? open_queue(*key) : -1;
    if (id < 0) {
        CPE_LOG(kLog, 1, "msgget failed.\n");
        CPE_LOG(kLog, 4, "Creat message queue failed.\n");
        return;
    }
    cli::Message msg;
    for (;;) {
        // The text is cleared before each receive, so nothing from the previous message is left
        // after a shorter one.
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
            // EIDRM or EINVAL means the queue was removed. `key` is set here, because `id` could
            // only have been valid with a key. If reopening fails, the old id is kept and the next
            // receive fails again after another second.
            if (err == EIDRM || err == EINVAL) {
                const int again = open_queue(*key);
                if (again >= 0) id = again;
            }
            continue;
        }
        // message_text checks the received bytes and gives nullopt for anything it refuses.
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
            // The tree lock is held for the whole command, which report_changes requires
            // (REQUIRES(tree_lock)).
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

int init_changed_param_name_list() {
    cwmp::MutexLock lk(changed_param_name_list_lock);
    changed_param_name_list_head.clear();
    return 0;
}

int add_changed_param(const char* name) {
    // Null is refused before the lock is taken.
    if (name == nullptr) return -1;
    cwmp::MutexLock lk(changed_param_name_list_lock);
    for (const param_list_node& n : changed_param_name_list_head) {
        // Only unreported entries are checked for duplicates, comparing up to sizeof name - 1
        // characters. A name whose earlier entry is already reported is added again.
        if (n.reported == 0 && std::strncmp(n.name, name, sizeof n.name - 1) == 0) {
            CPE_LOG(kLog, 4, "node %s already exists in changed_param_name_list\n", name);
            return 0;
        }
    }
    // push_back may throw bad_alloc. The catch turns that into -1, so no exception leaves this
    // C-style function.
    try {
        param_list_node n{};
        cwmp::text::copy(n.name, name);
        changed_param_name_list_head.push_back(n);
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "malloc for param_list_node failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Add node %s into changed_param_name_list success\n", name);
    return 0;
}

int flush_changed_param_list() {
    {
        cwmp::MutexLock lk(changed_param_name_list_lock);
        // Only entries with reported == 1 are removed. Unreported ones stay for the next Inform.
        changed_param_name_list_head.remove_if([](const param_list_node& n) {
            if (n.reported != 1) return false;
            CPE_LOG(kLog, 4, "free param_list_node:%d\n", static_cast<int>(sizeof n));
            return true;
        });
    }
    // A new session was accepted: the writes of the last one are history.
    cwmp::datamodel::clear_own_writes();
    return 0;
}

int val_changed(std::span<const std::string> names) {
    // The return value is the highest notification level among the names: 0 when none is notified,
    // 1 for passive, 2 for active.
    int highest = 0;
    for (const std::string& name : names) {
        const cwmp::datamodel::Found found = param_search(name.c_str());
        // The loop stops at the first name not in the tree and returns -1. Names before it stay in
        // the list, but no event is queued.
        if (found.param == nullptr) {
            CPE_LOG(kLog, 1, "Not find %s.\n", name.c_str());
            return -1;
        }
        const int noti = found.param->noti;
        if (noti == 1 || noti == 2) {
            if (add_changed_param(name.c_str()) != 0) {
                CPE_LOG(kLog, 1, noti == 1 ? "Invoke add_changed_param(%s) failed.\n"
                                           : "Invoke add_changed_param(%s) failed\n",
                        name.c_str());
                return -1;
            }
            if (noti == 1) {
                CPE_LOG(kLog, 4, "Invoke add_changed_param(%s) success.\n", name.c_str());
                CPE_LOG(kLog, 4, "Parameter's notification is 1. Agent will send this parameter to acs in next inform.\n");
            } else {
                CPE_LOG(kLog, 4, "Invoke add_changed_param(%s) success\n", name.c_str());
                CPE_LOG(kLog, 4, "Parameter's notification is 2.Agent will send this parameter to acs at once.\n");
            }
            if (noti > highest) highest = noti;
        } else if (noti == 0) {
            CPE_LOG(kLog, 4, "Parameter's notification is 0.Agent willnot notify acs.\n");
        } else {
            // Any level other than 0, 1 or 2 is logged and skipped, and does not stop the loop.
            CPE_LOG(kLog, 1, "Wrong notification value(%d) of %s\n", noti, name.c_str());
        }
    }
    // One "4 VALUE CHANGE" event covers all the names. SEM_INFORM is posted only when at least one
    // name is active (level 2).
    if (highest > 0) {
        if (add_event("4 VALUE CHANGE", "") != 0) {
            CPE_LOG(kLog, 1, "Add VALUE CHANGED node in event_list failed\n");
            return -1;
        }
        CPE_LOG(kLog, 4, "Add VALUE CHANGED node in event_list success\n");
        if (highest == 2) SEM_INFORM.post();
    }
    return highest;
}

int init_CLI() {
    // The observer is installed before the thread starts, so writes made from then on are noted.
    cwmp::datamodel::set_write_observer(cwmp::datamodel::note_own_write);
    try {
        // The thread is detached. An exception from func_CLI is logged and ends only this thread.
        // Failure to create the thread (std::system_error) is caught below.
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
    // If the port cannot be listened on, no queue is served. serve_queue returns only when the
    // queue cannot be opened, and the marker is then closed.
    if (!marker) return;
    serve_queue();
}

int process_mq(std::string_view text) {
    // parse_command checks the text and gives either a ParsedCommand or an error text.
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
        // Logger takes four numbers, passed in the order set_logger expects.
        if (set_logger(c.numbers[0], c.numbers[1], c.numbers[2], c.numbers[3]) != 0) {
            CPE_LOG(kLog, 1, "call set_logger() failed.\n");
            return -1;
        }
        CPE_LOG(kLog, 4, "call set_logger() success.\n");
        return 0;
    case cli::Command::MaxTryTime: set_max_try_time(c.numbers[0]); return 0;
    case cli::Command::PeriodicInterval:
        // Each periodic setting is stored first. The change is then reported under its parameter
        // name, where an echo of an ACS write is dropped.
        set_g_period_iv(c.numbers[0]);
        return report_changes({kIntervalName});
    case cli::Command::AddObjects:
        // Objects are added in order. The first failure stops the loop, and objects already added
        // stay.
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
        set_g_period_time(c.numbers[0]);
        // Raises a flag recording that PeriodicInformTime was changed.
        set_flag_periodtime_change(1);
        return report_changes({kTimeName});
    }
    // Reached only for a command value the switch does not handle.
    CPE_LOG(kLog, 1, "Receive wrong MQ string.\n");
    return -1;
}

int add_multi_obj(const char* path, int number) {
    const std::string_view p = path != nullptr ? path : "";
    // Only a path ending in '.' is looked up. Any other path gives an empty Found and is refused.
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
    // The parent must be a tree object, because the instance is removed from it.
    const cwmp::datamodel::Found multi = param_search(parent.c_str());
    if (multi.obj == nullptr) {
        CPE_LOG(kLog, 1, "Search object %s failed\n", parent.c_str());
        return -1;
    }
    // The instance's attribute configuration is removed before the object. If that fails, the
    // object stays in the tree.
    if (del_attri_conf(p.c_str()) != 0) {
        CPE_LOG(kLog, 1, "Del attri.conf failed.\n");
        return -1;
    }
    // Names below the instance would make the next Inform read parameters
    // that no longer exist.
    cwmp::datamodel::drop_changed_params_below(p);
    return del_object(multi.obj, found.obj);
}

namespace cwmp::datamodel {

void drop_changed_params_below(std::string_view path) {
    // An empty path would match every name, so nothing is dropped.
    if (path.empty()) return;
    cwmp::MutexLock lk(changed_param_name_list_lock);
    changed_param_name_list_head.remove_if([&](const param_list_node& n) {
        // Only unreported names starting with the instance path are dropped. The trailing dot
        // keeps "X.1." from matching "X.12.".
        return n.reported == 0 && cwmp::text::view(n.name).starts_with(path);
    });
}

int cli_port() {
    // CPE_CLI_PORT, when set and not empty, must be a decimal number from 0 to 65535. Otherwise
    // the default is used.
    const char* v = std::getenv("CPE_CLI_PORT");
    if (v == nullptr || *v == '\0') return cli::kDefaultPort;
    const std::optional<int> port = cli::decimal(v);
    if (!port || *port < 0 || *port > 65535) {
        CPE_LOG(kLog, 1, "CPE_CLI_PORT=%s is no port, using %d\n", v, cli::kDefaultPort);
        return cli::kDefaultPort;
    }
    return *port;
}

void note_own_write(const char* func_name, const std::int32_t* locate) {
    if (func_name == nullptr) return;
    std::array<char, 256> value{};
    // The value is read back without the lock held, so the device function never runs under
    // own_writes_lock.
    const bool readable = read_raw(func_name, locate, value);
    WriteKey key = write_key(func_name, locate);
    cwmp::MutexLock lk(own_writes_lock);
    // At capacity, a new key evicts the note with the smallest age. A key already present only
    // updates its note.
    if (own_writes.size() >= kMaxOwnWrites && own_writes.find(key) == own_writes.end()) {
        const auto oldest = std::min_element(own_writes.begin(), own_writes.end(),
                                             [](const auto& a, const auto& b) { return a.second.age < b.second.age; });
        own_writes.erase(oldest);
    }
    OwnWrite& w = own_writes[std::move(key)];
    // Each write adds one expected echo. The stored value is the latest written one.
    ++w.pending;
    w.readable = readable;
    w.value = value;
    w.age = ++own_write_age;
}

bool take_own_echo(const TR_param& param) {
    const std::int32_t* locate = param.parent != nullptr ? param.parent->locate.data() : nullptr;
    const WriteKey key = write_key(param.dev_func, locate);
    // The note is copied under the lock, so the device can be read without holding it.
    OwnWrite noted;
    {
        cwmp::MutexLock lk(own_writes_lock);
        const auto it = own_writes.find(key);
        if (it == own_writes.end()) return false;
        noted = it->second;
    }
    std::array<char, 256> now{};
    // A note with no readable value, or a failed read now, counts as an echo. Otherwise the echo
    // must match the noted value.
    const bool echo = !noted.readable || !read_raw(param.dev_func, locate, now) || same_value(param.type, noted.value, now);
    cwmp::MutexLock lk(own_writes_lock);
    const auto it = own_writes.find(key);
    // The note may have been cleared or evicted while the value was read, in which case there is
    // nothing left to update.
    if (it == own_writes.end()) return echo;
    // A matching echo uses up one pending write, and the note stays while others remain. A
    // differing value, or the last echo, removes the note.
    if (echo && --it->second.pending > 0) return true;
    own_writes.erase(it);
    return echo;
}

void clear_own_writes() {
    cwmp::MutexLock lk(own_writes_lock);
    own_writes.clear();
}

std::size_t own_write_count() {
    cwmp::MutexLock lk(own_writes_lock);
    std::size_t n = 0;
    // The count is pending echoes summed over all notes, not the number of notes.
    for (const auto& [key, w] : own_writes) n += static_cast<std::size_t>(w.pending);
    return n;
}

std::vector<param_list_node> snapshot_changed_params() {
    cwmp::MutexLock lk(changed_param_name_list_lock);
    // A copy taken under the lock, so callers can read it without holding the lock.
    return {changed_param_name_list_head.begin(), changed_param_name_list_head.end()};
}
void clear_changed_params() {
    cwmp::MutexLock lk(changed_param_name_list_lock);
    changed_param_name_list_head.clear();
}
}  // namespace cwmp::datamodel
