// The deferred tasks: work that ACS requests ask for and that runs after the
// session that delivered them (a reboot, a factory reset, a download and its
// flash write, an upload, the diagnostics). Tasks that must outlive a reboot
// are kept in the task file, read back at start-up (docs/tasks.md).
#pragma once

#include <functional>
#include <list>
#include <optional>
#include <string_view>
#include <variant>

#include "transfer/transfer_records.h"

namespace cwmp::transfer {

// The five kinds; at most one task of each kind is queued at a time.
enum class TaskKind { Upload, Download, Diagnostic, FactoryReset, Reboot };

// "trf_upload", "trf_download", "dev_diagnostic", "factory_reset", "dev_reboot".
const char* task_kind_name(TaskKind kind);
std::optional<TaskKind> task_kind(std::string_view name);

// A task's parameter record: the arguments of a deferred download or of an
// upload; none for the other kinds, and for every task read from the file.
using TaskParams = std::variant<std::monostate, TR_download, TR_upload>;

}  // namespace cwmp::transfer

struct TR_task {
    char task_name[256] = {};
    cwmp::transfer::TaskKind kind = cwmp::transfer::TaskKind::Reboot;
    cwmp::transfer::TaskParams func_param_struct;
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
[[nodiscard]] int add_task_list(const char* kind, cwmp::transfer::TaskParams params = {});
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
// The end-of-session walk: the attribute step, then the queued tasks in
// order until one that ends the walk. 1 when the queue was empty, else 0.
int exec_task();
// The start-up walk over the tasks of the task file: 0, 1 (the file held no
// task), 2 (empty or missing file) or -1 (damaged file).
[[nodiscard]] int init_unfinished_task();

// Handlers of the device tasks; each owns the task it is given.
[[nodiscard]] int handle_reboot(TR_task task);
[[nodiscard]] int handle_factoryreset(TR_task task);
[[nodiscard]] int handle_diagnostic(TR_task task);

namespace cwmp::transfer {

// A handler of one task; it owns the task (and its record). 0 on success.
using TaskHandler = std::function<int(TR_task&&)>;

// The handlers of the file-transfer tasks, installed at start-up by the
// module that carries out downloads and uploads:
// - upload: runs a "trf_upload" task (its result does not end the walk);
// - download: runs a "trf_download" task at the end of a session (0 when the
//   device is being rebooted, which ends the walk);
// - download_at_startup: re-runs a deferred download read from the task file
//   (0 ends the start-up walk; otherwise the task is dropped and the walk
//   goes on).
// Until they are installed such a task is dropped when its turn comes.
struct TransferTaskHandlers {
    TaskHandler upload;
    TaskHandler download;
    TaskHandler download_at_startup;
};
void set_transfer_task_handlers(TransferTaskHandlers handlers);

// True when a task of this kind is queued.
bool task_queued(TaskKind kind);

// Start-up: the task list becomes the consumer of the reboot and diagnostics
// requests of the parameter methods and the work that ends every session.
void install_task_list();

}  // namespace cwmp::transfer
