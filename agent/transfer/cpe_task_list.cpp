#include "transfer/cpe_task_list.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "datamodel/CLI.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "datamodel/param_attri.h"
#include "rpc/device_tasks.h"
#include "rpc/factory_reset.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "session/handler.h"
#include "transfer/dl_conf.h"
#include "transfer/task_file.h"

std::list<TR_task> cpe_task_list_head;

namespace {

using cwmp::transfer::TaskKind;
namespace task_file = cwmp::transfer::task_file;

constexpr cwmp::LogSite kLog{8, "cpe_task_list.c"};

cwmp::transfer::TransferTaskHandlers& transfer_handlers() {
    static cwmp::transfer::TransferTaskHandlers h;
    return h;
}

TR_task make_task(TaskKind kind, cwmp::transfer::TaskParams params = {}) {
    TR_task t;
    cwmp::text::copy(t.task_name, cwmp::transfer::task_kind_name(kind));
    t.kind = kind;
    t.func_param_struct = std::move(params);
    return t;
}

std::list<TR_task>::iterator find_kind(TaskKind kind) {
    for (auto it = cpe_task_list_head.begin(); it != cpe_task_list_head.end(); ++it)
        if (it->kind == kind) return it;
    return cpe_task_list_head.end();
}

// Where a new task of this kind goes. Resulting order: upload, a download
// already fetched, then diagnostics, factory reset and deferred download in
// the order they were asked for, and the reboot last.
std::list<TR_task>::iterator placement(TaskKind kind) {
    auto& q = cpe_task_list_head;
    const auto reboot = find_kind(TaskKind::Reboot);
    switch (kind) {
    case TaskKind::Upload: return q.begin();
    case TaskKind::Download:
        if (download_at_once_flag != 0) {
            const auto upload = find_kind(TaskKind::Upload);
            return upload == q.end() ? q.begin() : std::next(upload);
        }
        return reboot;
    case TaskKind::Diagnostic:
    case TaskKind::FactoryReset: return reboot;
    case TaskKind::Reboot: return q.end();
    }
    return q.end();
}

TR_task pop_front() {
    TR_task t = std::move(cpe_task_list_head.front());
    cpe_task_list_head.pop_front();
    return t;
}

std::vector<TaskKind> queued_kinds() {
    std::vector<TaskKind> kinds;
    kinds.reserve(cpe_task_list_head.size());
    for (const TR_task& t : cpe_task_list_head) kinds.push_back(t.kind);
    return kinds;
}

// Leaves the task file empty (zero length); false when that fails.
bool empty_task_file() { return cwmp::file::write_atomic(task_conf_path, std::string_view()); }

// The task file from the queue, replaced whole: a crash or a power cut
// during the rewrite leaves the old file or the new one, never a part.
bool save_queue() {
    const std::vector<TaskKind> kinds = queued_kinds();
    return cwmp::file::write_atomic(task_conf_path, task_file::encode(kinds));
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

// The attribute step of the end-of-session walk: parameters whose attribute
// record is new or changed since the start-up copy are reported as changed
// values, then the copy is refreshed, so that a record is reported once and
// the ACS's attributes stay in the file. Its failure never stops the tasks.
void attribute_step() {
    std::vector<TR_param_attr> now;
    int count = 0;
    if (read_attr_conf(cwmp::datamodel::kAttrAll, count, &now) != 0) {
        CPE_LOG(kLog, 1, "Can not read the attri config file\n");
        now.clear();
    }
    std::vector<TR_param_attr> before;
    if (const auto copy = cwmp::file::read_all(cwmp::datamodel::attri_copy_path())) {
        if (auto records = cwmp::datamodel::decode_attr_file(*copy)) before = std::move(*records);
    }
    std::vector<std::string> names;
    for (const TR_param_attr& r : now) {
        bool same = false;
        for (const TR_param_attr& b : before) {
            if (cwmp::text::view(b.name) == cwmp::text::view(r.name)) {
                same = b.noti == r.noti && cwmp::text::view(b.access_list) == cwmp::text::view(r.access_list);
                break;
            }
        }
        if (!same) names.emplace_back(cwmp::text::view(r.name));
    }
    if (!names.empty()) {
        int rc = 0;
        {
            cwmp::MutexLock lk(tree_lock);
            rc = val_changed(names);
        }
        if (rc == -1)
            CPE_LOG(kLog, 1, "call val_changed() failed.\n");
        else if (rc == 2)
            SEM_INFORM.post();
    }
    if (!now.empty() || !before.empty()) {
        if (!cwmp::datamodel::backup_attri_conf())
            CPE_LOG(kLog, 1, "Can't refresh the start-up copy of the attribute file\n");
    }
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

const char* task_kind_name(TaskKind kind) {
    switch (kind) {
    case TaskKind::Upload: return "trf_upload";
    case TaskKind::Download: return "trf_download";
    case TaskKind::Diagnostic: return "dev_diagnostic";
    case TaskKind::FactoryReset: return "factory_reset";
    case TaskKind::Reboot: return "dev_reboot";
    }
    return "";
}

std::optional<TaskKind> task_kind(std::string_view name) {
    for (const TaskKind k : {TaskKind::Upload, TaskKind::Download, TaskKind::Diagnostic, TaskKind::FactoryReset,
                             TaskKind::Reboot})
        if (name == task_kind_name(k)) return k;
    return std::nullopt;
}

void set_transfer_task_handlers(TransferTaskHandlers handlers) { transfer_handlers() = std::move(handlers); }

bool task_queued(TaskKind kind) { return find_kind(kind) != cpe_task_list_head.end(); }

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

int init_task_list() {
    cpe_task_list_head.clear();
    return 0;
}

int count_task_list(const std::list<TR_task>& head) { return static_cast<int>(head.size()); }

int add_task_list(const char* name, cwmp::transfer::TaskParams params) {
    const auto kind = cwmp::transfer::task_kind(name != nullptr ? name : "");
    if (!kind) {
        CPE_LOG(kLog, 1, "%s can't add to tasklist.\n", name != nullptr ? name : "");
        return -1;
    }
    if (find_kind(*kind) != cpe_task_list_head.end()) {
        CPE_LOG(kLog, 1, "node %s already exists in task_list.\n", name);
        return 0;  // the offered record goes with `params`
    }
    if (*kind == TaskKind::Download && download_at_once_flag == 0) {
        // A deferred download's arguments must survive the reboot that
        // follows it, and a reboot that comes before it.
        const TR_download* dl = std::get_if<TR_download>(&params);
        if (dl == nullptr || write_dl_conf(dl_conf_path, 0, *dl) != 0) {
            CPE_LOG(kLog, 1, "Write dl to dl_conf failed.\n");
            return -1;
        }
    }
    try {
        const auto at = placement(*kind);
        cpe_task_list_head.insert(at, make_task(*kind, std::move(params)));
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "Can't allocate enough memory for cpe_task_list\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Add %s to task list success\n", name);
    return 0;
}

int destroy_task_list() {
    if (cpe_task_list_head.empty()) {
        CPE_LOG(kLog, 1, "tasklist is empty\n");
        return -1;
    }
    cpe_task_list_head.clear();
    return 0;
}

int write_task_to_file() {
    if (cpe_task_list_head.empty()) {
        CPE_LOG(kLog, 1, "tasklist is empty\n");
        if (!empty_task_file()) CPE_LOG(kLog, 1, "Change task file size to 0 failure\n");
        return -1;
    }
    const bool ok = save_queue();
    cpe_task_list_head.clear();
    if (!ok) {
        CPE_LOG(kLog, 1, "Can't write the task to file\n");
        // Tasks a file still held would run again at the next start.
        if (!empty_task_file()) CPE_LOG(kLog, 1, "Change task file size to 0 failure\n");
        return -1;
    }
    return 0;
}

int read_task_from_file() {
    std::optional<std::string> content = cwmp::file::read_all(task_conf_path);
    if (!content) {
        const bool missing = errno == ENOENT;
        CPE_LOG(kLog, 1, "Can't open %s\n", task_conf_path.c_str());
        if (!missing) return -1;
        CPE_LOG(kLog, 4, "create %s\n", task_conf_path.c_str());
        if (!empty_task_file()) return -1;
        content = std::string();
    }
    const task_file::Decoded d = task_file::decode(*content);
    switch (d.status) {
    case task_file::Status::NoCount:
        CPE_LOG(kLog, 1, "Can't read task num from %s\n", task_conf_path.c_str());
        return empty_task_file() ? 2 : -1;
    case task_file::Status::NoTask:
        // A count of 0 or below holds no task: the file is as good as empty.
        CPE_LOG(kLog, 4, "No task in %s\n", task_conf_path.c_str());
        (void)init_task_list();
        return empty_task_file() ? 2 : -1;
    case task_file::Status::ShortRecord:
    case task_file::Status::UnknownKind:
        if (d.status == task_file::Status::ShortRecord)
            CPE_LOG(kLog, 1, "Can't read task from file\n");
        else
            CPE_LOG(kLog, 1, "Can't add %s to tasklist\n", d.bad_name.c_str());
        (void)init_task_list();
        // Emptied, so that the next start-up finds no damage.
        (void)empty_task_file();
        return -1;
    case task_file::Status::Tasks: break;
    }
    (void)init_task_list();
    try {
        for (const TaskKind k : d.kinds) cpe_task_list_head.push_back(make_task(k));
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "Can't allocate enough memory for cpe_task_list\n");
        (void)init_task_list();
        (void)empty_task_file();
        return -1;
    }
    return 0;
}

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
        if (run_in_session(pop_front())) break;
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
        TR_task task = pop_front();
        switch (task.kind) {
        case TaskKind::Diagnostic:
            if (handle_diagnostic(std::move(task)) == 0) {
                // The tasks behind it run at the end of the first session;
                // the file keeps only those, so a restart before then does
                // not run the diagnostics again.
                drop_done_at_startup();
                if (cpe_task_list_head.empty() ? !empty_task_file() : !save_queue())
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
