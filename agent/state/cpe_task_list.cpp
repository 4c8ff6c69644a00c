#include "state/cpe_task_list.h"

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/dl_conf.h"
#include "state/task_file.h"

std::list<TR_task> cpe_task_list_head;

namespace {

using cwmp::state::TaskKind;
namespace task_file = cwmp::state::task_file;

constexpr cwmp::LogSite kLog{8, "cpe_task_list.c"};

TR_task make_task(TaskKind kind, cwmp::state::TaskParams params = {}) {
    TR_task t;
    cwmp::text::copy(t.task_name, cwmp::state::task_kind_name(kind));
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

std::vector<TaskKind> queued_kinds() {
    std::vector<TaskKind> kinds;
    kinds.reserve(cpe_task_list_head.size());
    for (const TR_task& t : cpe_task_list_head) kinds.push_back(t.kind);
    return kinds;
}

}  // namespace

namespace cwmp::state {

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

bool task_queued(TaskKind kind) { return find_kind(kind) != cpe_task_list_head.end(); }

TR_task pop_front_task() {
    TR_task t = std::move(cpe_task_list_head.front());
    cpe_task_list_head.pop_front();
    return t;
}

// Leaves the task file empty (zero length); false when that fails.
bool empty_task_file() { return cwmp::file::write_atomic(task_conf_path, std::string_view()); }

// The task file from the queue, replaced whole: a crash or a power cut
// during the rewrite leaves the old file or the new one, never a part.
bool save_task_queue() {
    const std::vector<TaskKind> kinds = queued_kinds();
    return cwmp::file::write_atomic(task_conf_path, task_file::encode(kinds));
}

}  // namespace cwmp::state

int init_task_list() {
    cpe_task_list_head.clear();
    return 0;
}

int count_task_list(const std::list<TR_task>& head) { return static_cast<int>(head.size()); }

int add_task_list(const char* name, cwmp::state::TaskParams params) {
    const auto kind = cwmp::state::task_kind(name != nullptr ? name : "");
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
        if (!cwmp::state::empty_task_file()) CPE_LOG(kLog, 1, "Change task file size to 0 failure\n");
        return -1;
    }
    const bool ok = cwmp::state::save_task_queue();
    cpe_task_list_head.clear();
    if (!ok) {
        CPE_LOG(kLog, 1, "Can't write the task to file\n");
        // Tasks a file still held would run again at the next start.
        if (!cwmp::state::empty_task_file()) CPE_LOG(kLog, 1, "Change task file size to 0 failure\n");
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
        if (!cwmp::state::empty_task_file()) return -1;
        content = std::string();
    }
    const task_file::Decoded d = task_file::decode(*content);
    switch (d.status) {
    case task_file::Status::NoCount:
        CPE_LOG(kLog, 1, "Can't read task num from %s\n", task_conf_path.c_str());
        return cwmp::state::empty_task_file() ? 2 : -1;
    case task_file::Status::NoTask:
        // A count of 0 or below holds no task: the file is as good as empty.
        CPE_LOG(kLog, 4, "No task in %s\n", task_conf_path.c_str());
        (void)init_task_list();
        return cwmp::state::empty_task_file() ? 2 : -1;
    case task_file::Status::ShortRecord:
    case task_file::Status::UnknownKind:
        if (d.status == task_file::Status::ShortRecord)
            CPE_LOG(kLog, 1, "Can't read task from file\n");
        else
            CPE_LOG(kLog, 1, "Can't add %s to tasklist\n", d.bad_name.c_str());
        (void)init_task_list();
        // Emptied, so that the next start-up finds no damage.
        (void)cwmp::state::empty_task_file();
        return -1;
    case task_file::Status::Tasks: break;
    }
    (void)init_task_list();
    try {
        for (const TaskKind k : d.kinds) cpe_task_list_head.push_back(make_task(k));
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "Can't allocate enough memory for cpe_task_list\n");
        (void)init_task_list();
        (void)cwmp::state::empty_task_file();
        return -1;
    }
    return 0;
}

