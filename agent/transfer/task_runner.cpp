#include "transfer/task_runner.h"

#include <exception>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "datamodel/param_attri.h"
#include "rpc/device_tasks.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/handler.h"
#include "state/cpe_task_list.h"
#include "state/event_list.h"
#include "state/fr_conf.h"

namespace {

using cwmp::state::TaskKind;

constexpr cwmp::LogSite kLog{8, "cpe_task_list.c"};

cwmp::transfer::TransferTaskHandlers& transfer_handlers() {
    static cwmp::transfer::TransferTaskHandlers h;
    return h;
}

// Whether the device function `name` can be called; the loader's text is
// logged when it cannot.
bool device_function_exists(const char* name) {
    std::string why;
    if (handle.symbol(name, &why) != nullptr) return true;
    CPE_LOG(kLog, 1, "%s\n", why.empty() ? "no such device function" : why.c_str());
    return false;
}

int run_transfer_handler(const cwmp::transfer::TaskHandler& handler, TR_task&& task) {
    if (!handler) {
        CPE_LOG(kLog, 1, "No handler for task %s, task dropped\n", task.task_name);
        return -1;
    }
    try {
        return handler(std::move(task));
    } catch (const std::exception& e) {
        CPE_LOG(kLog, 1, "Task handler failed: %s\n", e.what());
        return -1;
    }
}

// The attribute step of the end-of-session walk: the start-up copy of the
// attribute file is refreshed, so that the ACS's attributes stay in the file
// and a lost file is restored with them. A new or changed attribute is not a
// change of the parameter's value: nothing is reported for it (only a later
// change of the value is). Its failure never stops the tasks.
void attribute_step() {
    std::vector<TR_param_attr> now;
    int count = 0;
    if (read_attr_conf(cwmp::datamodel::kAttrAll, count, &now) != 0) {
        CPE_LOG(kLog, 1, "Can not read the attri config file\n");
        return;
    }
    const std::optional<std::string> copy = cwmp::file::read_all(cwmp::datamodel::attri_copy_path());
    if (copy && *copy == cwmp::datamodel::encode_attr_file(now)) return;
    if (!cwmp::datamodel::backup_attri_conf())
        CPE_LOG(kLog, 1, "Can't refresh the start-up copy of the attribute file\n");
}

// Runs one task of the end-of-session walk; true when the walk ends here.
bool run_in_session(TR_task&& task) {
    const TaskKind kind = task.kind;
    switch (kind) {
    case TaskKind::Upload:
        (void)run_transfer_handler(transfer_handlers().upload, std::move(task));
        return false;
    case TaskKind::Download: return run_transfer_handler(transfer_handlers().download, std::move(task)) == 0;
    case TaskKind::Diagnostic: return handle_diagnostic(std::move(task)) == 0;
    case TaskKind::FactoryReset: return handle_factoryreset(std::move(task)) == 0;
    case TaskKind::Reboot: return handle_reboot(std::move(task)) == 0;
    }
    return false;
}

// A reboot or an upload still queued behind a diagnostic that ended the
// start-up walk: the reboot already happened (it is why the file was
// written), the upload lost its arguments.
void drop_done_at_startup() {
    cpe_task_list_head.remove_if([](const TR_task& t) {
        return t.kind == TaskKind::Reboot || t.kind == TaskKind::Upload;
    });
}

}  // namespace

namespace cwmp::transfer {

void set_transfer_task_handlers(TransferTaskHandlers handlers) { transfer_handlers() = std::move(handlers); }

void install_task_list() {
    cwmp::rpc::set_device_task_sink([](cwmp::rpc::DeviceTask t) {
        return add_task_list(t == cwmp::rpc::DeviceTask::Reboot ? "dev_reboot" : "dev_diagnostic") == 0;
    });
    cwmp::session::set_end_of_session_work([] {
        try {
            (void)exec_task();
        } catch (const std::exception& e) {
            CPE_LOG(kLog, 1, "Deferred tasks failed: %s\n", e.what());
        }
    });
}

}  // namespace cwmp::transfer

int exec_task() {
    attribute_step();
    const int n = count_task_list(cpe_task_list_head);
    if (n == 0) {
        CPE_LOG(kLog, 4, "The cpe_task_list is NULL\n");
        return 1;
    }
    // As many turns as there were tasks; a task that ends the walk leaves
    // those behind it queued for the end of the next session.
    for (int i = 0; i < n && !cpe_task_list_head.empty(); ++i) {
        if (run_in_session(cwmp::state::pop_front_task())) break;
    }
    return 0;
}

int init_unfinished_task() {
    const int r = read_task_from_file();
    if (r != 0) return r;
    if (cpe_task_list_head.empty()) {
        CPE_LOG(kLog, 4, "The cpe_task_list is NULL\n");
        return 1;
    }
    const int n = count_task_list(cpe_task_list_head);
    for (int i = 0; i < n && !cpe_task_list_head.empty(); ++i) {
        TR_task task = cwmp::state::pop_front_task();
        switch (task.kind) {
        case TaskKind::Diagnostic:
            if (handle_diagnostic(std::move(task)) == 0) {
                // The tasks behind it run at the end of the first session;
                // the file keeps only those, so a restart before then does
                // not run the diagnostics again.
                drop_done_at_startup();
                if (cpe_task_list_head.empty() ? !cwmp::state::empty_task_file() : !cwmp::state::save_task_queue())
                    CPE_LOG(kLog, 1, "Can't write the task to file\n");
                return 0;
            }
            break;
        case TaskKind::FactoryReset:
            if (handle_factoryreset(std::move(task)) == 0) return 0;
            break;
        case TaskKind::Download:
            if (run_transfer_handler(transfer_handlers().download_at_startup, std::move(task)) == 0) return 0;
            break;
        case TaskKind::Reboot:
        case TaskKind::Upload:
            // The reboot already happened; an upload lost its arguments. The
            // rest goes back to the file for the next start.
            (void)write_task_to_file();
            break;
        }
    }
    return 0;
}

int handle_reboot(TR_task task) {
    (void)task;  // removed: it is not part of the file written below
    if (!device_function_exists(dev_reboot_func)) return -1;
    (void)write_task_to_file();
    return dev_func(dev_reboot_func);
}

int handle_factoryreset(TR_task task) {
    (void)task;
    if (!device_function_exists(dev_factoryreset_func)) return -1;
    (void)dev_func(dev_factoryreset_func);
    if (write_fr_conf(fr_conf_path, 1) != 0) return -1;
    (void)write_task_to_file();
    return dev_func(dev_reboot_func);
}

int handle_diagnostic(TR_task task) {
    (void)task;
    const bool found = device_function_exists(dev_diagnostic_func);
    const int result = found ? dev_func(dev_diagnostic_func) : -1;
    const bool queued = add_event("8 DIAGNOSTICS COMPLETE", "") == 0;
    if (queued) SEM_INFORM.post();
    return found && result == 0 && queued ? 0 : -1;
}
