// The deferred tasks: work that ACS requests ask for and that runs after the
// session that delivered them (a reboot, a factory reset, a download and its
// flash write, an upload, the diagnostics). This is the queue and its file;
// the walks that run the tasks are transfer/task_runner.h. Tasks that must
// outlive a reboot are kept in the task file, read back at start-up
// (docs/tasks.md).
#pragma once

#include <list>
#include <optional>
#include <string_view>
#include <variant>

#include "state/transfer_records.h"

namespace cwmp::state {

// The five kinds; at most one task of each kind is queued at a time.
enum class TaskKind { Upload, Download, Diagnostic, FactoryReset, Reboot };

// "trf_upload", "trf_download", "dev_diagnostic", "factory_reset", "dev_reboot".
const char* task_kind_name(TaskKind kind);
std::optional<TaskKind> task_kind(std::string_view name);

// A task's parameter record: the arguments of a deferred download or of an
// upload; none for the other kinds, and for every task read from the file.
using TaskParams = std::variant<std::monostate, TR_download, TR_upload>;

}  // namespace cwmp::state

struct TR_task {
    char task_name[256] = {};
    cwmp::state::TaskKind kind = cwmp::state::TaskKind::Reboot;
    cwmp::state::TaskParams func_param_struct;
};

// The queue in run order. No lock: the main thread uses it at start-up,
// before any session, and the session handler thread during a session (the
// methods queue, the end-of-session walk runs); sessions never overlap.
extern std::list<TR_task> cpe_task_list_head;

// Empties the queue (tasks still queued are discarded); 0.
[[nodiscard]] int init_task_list();
[[nodiscard]] int count_task_list(const std::list<TR_task>& head);
// Queues a task of the kind named `kind` with its parameter record, placed by
// kind (docs/tasks.md). 0 when queued or when a task of that kind is already
// queued (the offered record is then released); -1 for an unknown kind or
// when a deferred download's state cannot be stored (the record is released
// too: the caller answers its own failure).
[[nodiscard]] int add_task_list(const char* kind, cwmp::state::TaskParams params = {});
// Removes every task; -1 when there was none, else 0.
int destroy_task_list();
// Writes the queue to the task file (atomically) and empties the queue; 0,
// or -1 when the queue was empty (the file is then emptied) or the file
// could not be written.
[[nodiscard]] int write_task_to_file();
// Loads the task file into the queue: 0; 2 when the file is empty, missing
// (it is created) or holds a count of 0 or below (the file is emptied); -1
// when it is damaged (emptied as well) or cannot be read.
[[nodiscard]] int read_task_from_file();

namespace cwmp::state {

// True when a task of this kind is queued.
bool task_queued(TaskKind kind);
// Takes the first task off the queue (which must not be empty).
TR_task pop_front_task();
// Leaves the task file empty (zero length); false when that fails.
bool empty_task_file();
// The task file from the queue, replaced whole: a crash or a power cut
// during the rewrite leaves the old file or the new one, never a part.
bool save_task_queue();

}  // namespace cwmp::state
