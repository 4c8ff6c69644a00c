/*
 * init_cpe runs the agent's global start-up steps in one fixed order and stops with -1 at the
 * first step that fails. The configuration paths and the logger come first, so every later step
 * can both find its files and log. Before the logger opens, a failure is printed to standard
 * output, which main relies on when the log never opened. After that come the plug-in and its
 * vexta initialisation, the lists, the semaphores, the object tree and the configuration files,
 * then the timers, the buffer queues and the request list. Last, the RPC methods, the deferred
 * tasks and the transfers are registered.
 */
#include "main/init.h"

#include <cstdio>
#include <syslog.h>

#include "base/file.h"
#include "base/sys.h"
#include "connreq/stun_conf.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "datamodel/param_attri.h"
#include "rpc/factory_reset.h"
#include "rpc/inform.h"
#include "rpc/param_attri_rpc.h"
#include "rpc/param_methods.h"
#include "rpc/scheduleinform.h"
#include "rpc/transfercomplete.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "session/qbuf.h"
#include "state/changed_params.h"
#include "state/cpe_req_list.h"
#include "state/event_list.h"
#include "transfer/diag_info.h"
#include "transfer/download.h"
#include "transfer/task_runner.h"

namespace {

constexpr cwmp::LogSite kLog{9, "init.c"};

// Temporaries of the files the agent rewrites whole, left by a crash of an
// earlier run; agent.conf's hold the ACS password. Runs before any other
// thread of the agent can write these files.
void remove_stale_temporaries() {
    // The sum of the files each path's cleanup removed; it is logged at level 2 only when at least
    // one was found.
    int removed = 0;
    // These paths are filled in by init_conf_path, so this cleanup can only run after that step
    // has succeeded.
    for (const std::string& path : {agent_conf_path, fr_conf_path, attri_conf_path,
                                    cwmp::datamodel::attri_copy_path(), task_conf_path,
                                    stun_conf_path, dl_conf_path, udp_replay_path})
        removed += cwmp::file::remove_stale_temporaries(path);
    if (removed > 0) CPE_LOG(kLog, 2, "Removed %d temporary files left by an earlier run\n", removed);
}

}  // namespace

int init_cpe() {
    // Every path used later, the log file's included, comes from this step; the logger is not open
    // yet, so its failure goes to standard output.
    if (init_conf_path() != 0) {
        std::printf("Invoke init_conf_path() failed\n");
        return -1;
    }
    // A failure here is also printed rather than logged; main then tells from logger_initialised()
    // that the reason is already on standard output.
    if (init_logger() != 0) {
        std::printf("initialize logger failed\n");
        return -1;
    }
    remove_stale_temporaries();

    // The plug-in path is resolved under the system root; on failure the handle's own error text
    // is the only reason that gets logged.
    if (!handle.open(cwmp::sys::root_path(cwmp::datamodel::kPluginPath))) {
        CPE_LOG(kLog, 1, "%s\n", handle.error().c_str());
        return -1;
    }
    // A plug-in without "init_vexta" cannot be initialised either.
    if (cwmp::datamodel::call_init_vexta() != 0) {
        CPE_LOG(kLog, 1, "Initialize vexta failed\n");
        return -1;
    }

    if (init_event_list() != 0) {
        CPE_LOG(kLog, 1, "Initialize event_list_head failed\n");
        return -1;
    }
    if (init_changed_param_name_list() != 0) {
        CPE_LOG(kLog, 1, "Initialize changed_param_name_list_head failed\n");
        return -1;
    }

    // tree_lock and the semaphores are objects with static storage: creating
    // them cannot fail, so only the success lines remain of these steps.
    CPE_LOG(kLog, 4, "Init tree_lock success.\n");
    // Only SEM_CONNECTED starts at 1, so its first wait passes without a post; a wait on any of
    // the other four blocks until something posts it.
    SEM_SEND.reset(0);
    SEM_RECV.reset(0);
    SEM_INFORM.reset(0);
    SEM_CONNECTED.reset(1);
    SEM_HANDLER_ABORT.reset(0);

    if (init_object_tree() != 0) {
        CPE_LOG(kLog, 1, "initialize object tree failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Invoke init_object_tree() success.\n");

    CPE_LOG(kLog, 4, "Get into init_agent_conf().\n");
    if (init_agent_conf() != 0) {
        CPE_LOG(kLog, 1, "Initialize agent_conf failed.\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Initialize agent_conf success.\n");

    if (init_stun_conf() != 0) {
        CPE_LOG(kLog, 1, "Init stun_conf failed.\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Init stun_conf success.\n");

    if (init_dldiag_info() != 0) {
        CPE_LOG(kLog, 1, "Initialize dldiag_info failed.\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Initialize dldiag_info success.\n");
    if (init_uldiag_info() != 0) {
        CPE_LOG(kLog, 1, "Initialize uldiag_info failed.\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Initialize uldiag_info success.\n");
    if (init_udpdiag_info() != 0) {
        CPE_LOG(kLog, 1, "Initialize udpdiag_info failed.\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Initialize udpdiag_info success.\n");

    if (init_iv() != 0) {
        CPE_LOG(kLog, 1, "Invoke init_iv() failed.\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Invoke init_iv() success.\n");
    if (init_timer() != 0) {
        CPE_LOG(kLog, 1, "Initialize thread p_timer failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Invoke init_timer() success.\n");

    if (init_try_time() != 0) {
        CPE_LOG(kLog, 1, "Invoke init_try_time() failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Invoke init_try_time() success\n");

    if (init_list_member(empty_qbuf_list) != 0) {
        CPE_LOG(kLog, 1, "Initialize empty_qbuf_head failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Initialize empty_qbuf_head success\n");
    if (init_list_member(send_qbuf_list) != 0) {
        CPE_LOG(kLog, 1, "Initialize send_qbuf_head failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Initialize send_qbuf_head success\n");
    if (init_list_member(recv_qbuf_list) != 0) {
        CPE_LOG(kLog, 1, "Initialize recv_qbuf_head failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Initialize recv_qbuf_head success\n");
    // Only the empty list receives 8 buffers; the send and receive lists start with none. This
    // must come after init_list_member has set up the empty list.
    if (buf_queue_create(empty_qbuf_list, 8) != 0) {
        CPE_LOG(kLog, 1, "Initialize empty_qbuf_head failed.\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "empty_qbuf_list.qbuf_node_num = %d\n", get_qbuf_node_num(empty_qbuf_list));
    CPE_LOG(kLog, 4, "Initialize empty_qbuf_head success.\n");

    if (init_request() != 0) {
        CPE_LOG(kLog, 1, "Initialize cpe_req_list_head failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Initialize cpe_req_list_head success\n");

    // The methods of the dispatch table that this build answers.
    cwmp::rpc::register_inform_methods();
    cwmp::rpc::register_parameter_methods();
    cwmp::rpc::register_attri_methods();
    cwmp::rpc::register_reboot_methods();
    cwmp::rpc::register_schedule_inform();
    cwmp::rpc::register_transfer_complete();
    // The deferred tasks: what the methods queue and what runs after every
    // session.
    cwmp::transfer::install_task_list();
    // Download and Upload, and the handlers of their tasks.
    cwmp::transfer::install_transfers();
    // 0 only after every step above has succeeded.
    return 0;
}
