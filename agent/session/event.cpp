#include "session/event.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <thread>

#include "base/store.h"
#include "base/sys.h"
#include "base/text.h"
#include "datamodel/dev_lib.h"
#include "rpc/soapgen.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/comm.h"
#include "session/handler.h"
#include "state/fr_conf.h"

cwmp::Mutex event_session_lock;
std::atomic<int> retry_interval{0};
char reboot_cmd_key[cwmp::text::kCommandKeySize] = {};
std::atomic<int> flag_reboot{0};

namespace {

constexpr cwmp::LogSite kLog{7, "event.c"};

constexpr std::string_view kRetryConnect = "M RETRY CONNECT";
constexpr std::string_view kConnectionRequest = "6 CONNECTION REQUEST";

// The WAN IPv4 address the store reports for the first connected link.
std::array<unsigned char, 4> current_wan_address(cwmp::store::Session& st) {
    using namespace cwmp::store;
    std::array<unsigned char, 4> addr{};
    if (st.read_i32(kWanStatus, 1) == 2) {
        st.read(kWanAddress, addr, 1);
        return addr;
    }
    for (std::uint32_t i = 0; i < kMoreWanCount; ++i) {
        if (st.read_i32(more_wan_status(i), 1) == 2) {
            st.read(more_wan_address(i), addr, 1);
            break;
        }
    }
    return addr;
}

int check_ip_change_in(cwmp::store::Session& store) {
    const auto current = current_wan_address(store);
    std::array<unsigned char, 4> known{};
    store.read(cwmp::store::kLastWanAddress, known, 1);
    const bool unknown = known == std::array<unsigned char, 4>{};
    if (unknown || known != current) {
        // Not kept: the next check sees the same change again.
        if (!store.write(cwmp::store::kLastWanAddress, current, 1))
            CPE_LOG(kLog, 1, "Can't write item 0x%x into the configuration store\n", cwmp::store::kLastWanAddress.id);
        return unknown ? 0 : 1;
    }
    return 0;
}

// Body of the periodic-inform timer thread.
void periodic_timer() {
    set_flag_periodtime_change(0);
    for (;;) {
        // An interval of 0 or below has no periodic instants: look again every second.
        while (get_g_period_iv() <= 0) (void)set_timer(1);
        std::int64_t first = cwmp::session::first_periodic_time(dev_get_cur_time(), get_g_period_time(),
                                                                get_g_period_iv());
        CPE_LOG(kLog, 4, "first_time = %lld\n", static_cast<long long>(first));
        const std::int64_t now = dev_get_cur_time();
        if (now < first) {
            if (set_timer(first - now) != 0)
                CPE_LOG(kLog, 1, "Invoke set_timer() failed.\n");
            else
                CPE_LOG(kLog, 4, "Invoke set_timer() success.\n");
        }
        for (;;) {
            if (get_g_period_iv() <= 0) break;  // back to waiting for a usable interval
            if (get_g_period_enable() == 1) {
                CPE_LOG(kLog, 4, "Periodic inform is enabled\n");
                if (check_ip_change() == 1 && add_event("4 VALUE CHANGE", "") != 0) return;
                if (add_event("2 PERIODIC", "") != 0)
                    CPE_LOG(kLog, 1, "Add periodic node in event_list failed\n");
                else
                    CPE_LOG(kLog, 4, "Add periodic node in event_list success\n");
                CPE_LOG(kLog, 4, "post SEM_INFORM.\n");
                SEM_INFORM.post();
            } else {
                CPE_LOG(kLog, 4, "Time out, but priodic is disable.\n");
            }
            const int iv = get_g_period_iv();
            if (set_timer(iv > 0 ? iv : 1) != 0)
                CPE_LOG(kLog, 1, "Invoke set_timer() failed.\n");
            else
                CPE_LOG(kLog, 4, "Invoke set_timer() success.\n");
            CPE_LOG(kLog, 4, "Periodic come now.\n");
            if (get_flag_periodtime_change() == 1) {
                set_flag_periodtime_change(0);
                CPE_LOG(kLog, 4, "Periodic time is changed. first period time is :%lld\n",
                        static_cast<long long>(get_g_period_time()));
                break;
            }
        }
    }
}

}  // namespace

int check_event() {
    bool due = false;
    bool retry = false;
    bool requested = false;  // a connection request not yet in an Inform
    cwmp::state::arm_connection_request_wait();  // from here on, a new one ends the wait
    {
        cwmp::MutexLock lk(event_list_lock);
        for (const event_node& e : event_list_head) {
            if (kRetryConnect == e.event_code) {
                retry = true;
                continue;
            }
            if (!retry) CPE_LOG(kLog, 4, "event_code = %s is in event list\n", e.event_code);
            if (e.sent == 0) due = true;
            if (e.sent == 0 && kConnectionRequest == e.event_code) requested = true;
        }
    }
    if (retry) {
        // The wait happens without the list lock, so other threads can queue
        // events meanwhile; a connection request ends it at once.
        const int wait = retry_interval.load();
        CPE_LOG(kLog, 4, "RETRY_CONNECT event existed in the event_list.\n");
        CPE_LOG(kLog, 4, "retry_interval = %d\n", wait);
        if (requested || cwmp::state::wait_for_connection_request(wait))
            CPE_LOG(kLog, 4, "A connection request ends the retry wait.\n");
        return 0;
    }
    return due ? 0 : -1;
}

int check_ip_change() {
    cwmp::store::Session store;
    return check_ip_change_in(store);
}

int init_timer() {
    try {
        std::thread([] {
            try {
                periodic_timer();
            } catch (const std::exception&) {
                CPE_LOG(kLog, 1, "Periodic timer ended.\n");
            }
        }).detach();
    } catch (const std::exception&) {
        CPE_LOG(kLog, 1, "Create thread p_timer failed\n");
        return -1;
    }
    return 0;
}

int init_iv() {
    agent_conf_record conf{};
    if (get_agent_conf(&conf) != 0) {
        CPE_LOG(kLog, 1, "Invoke get_agent_conf failed.\n");
        return -1;
    }
    set_g_period_iv(conf.periodic_interval);
    set_g_period_enable(conf.periodic_enable);
    std::string reference(cwmp::text::view(conf.periodic_time));
    if (reference == "0000-00-00T00:00:00") reference = "2001-01-01T00:00:00";
    CPE_LOG(kLog, 4, "time:%s\n", reference.c_str());
    const std::int64_t t = strtimetosec(reference);
    if (t == -1) return -1;
    set_g_period_time(t);
    cwmp::text::copy(reboot_cmd_key, cwmp::text::view(conf.reboot_cmd_key));
    set_max_try_time(conf.max_try_time);
    flag_reboot = conf.flag_reboot;
    CPE_LOG(kLog, 4, "max_try_time = %d\n", conf.max_try_time);
    CPE_LOG(kLog, 4, "g_period_iv = %d\tg_period_enable = %d\tg_period_time = %lld\n", get_g_period_iv(),
            get_g_period_enable(), static_cast<long long>(get_g_period_time()));
    CPE_LOG(kLog, 4, "flag_reboot = %d\t reboot_cmd_key = %s\n", flag_reboot.load(), reboot_cmd_key);
    return 0;
}

namespace {
constexpr std::size_t kTrimAbove = 128 * 1024;
// Free heap bytes after the last trim.
std::size_t g_free_after_trim GUARDED_BY(event_session_lock) = 0;
}  // namespace

int event_session() {
    cwmp::MutexLock lk(event_session_lock);
    // Blocks while a session runs: the transport holds the token throughout.
    SEM_CONNECTED.wait();
    SEM_CONNECTED.post();
    // The last session (or the start-up) is over: when it left much of the
    // heap free (start-up, a big message), that goes back to the system
    // before the agent waits, often for hours. A plain session frees too
    // little for the trim to be worth its cost.
    // Free space that a trim cannot give back (chunks between used ones)
    // stays; only growth beyond what the last trim left counts. A message
    // beyond the usual size leaves its heap in the handler thread's arena,
    // which the count (of the main arena) does not see.
    const bool big = cwmp::session::take_big_message_mark();
    if (big || ::mallinfo2().fordblks > g_free_after_trim + kTrimAbove) {
        (void)::malloc_trim(0);
        g_free_after_trim = ::mallinfo2().fordblks;
    }
    CPE_LOG(kLog, 4, "Wait SEM......\n");
    SEM_INFORM.wait();
    CPE_LOG(kLog, 4, "SEM POST.\n");
    if (check_event() != 0) {
        CPE_LOG(kLog, 4, "check event_list and determine not to send inform\n");
        return 0;
    }
    CPE_LOG(kLog, 4, "check event_list and determine to send inform\n");
    if (start_comm() != 0) {
        CPE_LOG(kLog, 1, "Initialize comm failed.\n");
        CPE_LOG(kLog, 1, "Start session failed.\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Initialize comm success.\n");
    if (init_handler() != 0) {
        CPE_LOG(kLog, 1, "Initialize handler failed.\n");
        CPE_LOG(kLog, 1, "Start session failed.\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Initialize handler success.\n");
    return 0;
}

int init_event() {
    if (read_fr_conf(fr_conf_path) == 1 && add_event("0 BOOTSTRAP", "") != 0) return -1;

    const int install = dev_func(first_install_func);
    if (install == 1) {
        CPE_LOG(kLog, 4, "Device is not first install.\n");
    } else if (install == 0) {
        CPE_LOG(kLog, 4, "Device is first install. Add 0 BOOTSTRAP event to event_list\n");
        if (add_event("0 BOOTSTRAP", "") != 0) {
            CPE_LOG(kLog, 1, "Add BOOTSTRAP node in event list failed\n");
            return -1;
        }
        // The device answers "first install" only once; the factory-reset
        // flag keeps the bootstrap owed across a restart until an ACS has
        // accepted an Inform that reported it.
        (void)write_fr_conf(fr_conf_path, 1);
    } else {
        return -1;
    }

    if (flag_reboot == 1) {
        if (add_event("M Reboot", reboot_cmd_key) != 0) {
            CPE_LOG(kLog, 1, "Add Reboot node in event list failed\n");
            return -1;
        }
        agent_conf_record conf{};
        if (get_agent_conf(&conf) != 0) {
            CPE_LOG(kLog, 1, "Invoke get_agent_conf failed.\n");
            return -1;
        }
        conf.flag_reboot = 0;
        if (set_agent_conf(&conf) != 0) {
            CPE_LOG(kLog, 1, "Invoke get_agent_conf failed.\n");
            return -1;
        }
        flag_reboot = 0;
    }

    {
        cwmp::store::Session store;
        const bool changed = check_ip_change_in(store) == 1;
        const std::int32_t restart = store.read_i32(cwmp::store::kRestartFlag, 1);
        if (changed && add_event("4 VALUE CHANGE", "") != 0) return -1;
        if (restart == 0) {
            if (add_event("1 BOOT", "") != 0) {
                CPE_LOG(kLog, 1, "Add BOOT node in event_list failed\n");
                return -1;
            }
        } else if (restart == 1) {
            if (!store.write_i32(cwmp::store::kRestartFlag, 0, 1))
                CPE_LOG(kLog, 1, "Can't write item 0x%x into the configuration store\n", cwmp::store::kRestartFlag.id);
        }
    }

    CPE_LOG(kLog, 4, "Post Inform.\n");
    SEM_INFORM.post();
    for (;;) {
        if (event_session() != 0)
            CPE_LOG(kLog, 1, "call event_session() failed.\n");
        else
            CPE_LOG(kLog, 4, "call event_session() success and wait for timer interval to timeout.\n");
    }
}

namespace cwmp::session {

std::int64_t first_periodic_time(std::int64_t now, std::int64_t t, std::int64_t iv) {
    if (iv <= 0) return now;
    if (t < now) {
        // First t + k*iv (k >= 1) that is >= now.
        const std::int64_t k = std::max<std::int64_t>(1, (now - t + iv - 1) / iv);
        return t + k * iv;
    }
    const std::int64_t ahead = t - now;
    if (ahead == 0) return t;
    if (ahead == iv) return now;
    if (ahead < iv) return t;
    const std::int64_t b = (ahead - iv + iv - 1) / iv;  // ceil((t - iv - now) / iv)
    return t - b * iv;
}

}  // namespace cwmp::session
