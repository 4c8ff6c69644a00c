// The walks that run the deferred tasks (state/cpe_task_list.h): the
// end-of-session walk and the start-up walk over the tasks the task file
// kept across a reboot, and the handlers of the device tasks.
#pragma once

#include <functional>

#include "state/cpe_task_list.h"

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

// Start-up: the task list becomes the consumer of the reboot and diagnostics
// requests of the parameter methods and the work that ends every session
// (the session's end-of-session hook).
void install_task_list();

}  // namespace cwmp::transfer
