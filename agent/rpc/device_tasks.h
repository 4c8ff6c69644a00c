// Work that a device function's answer asks for and that runs after the
// session: a reboot (a write or an object change answered 1) or the
// diagnostics (a write answered 2). The methods hand it over here; the
// consumer that runs it is installed at start-up.
#pragma once

#include <functional>

namespace cwmp::rpc {

// The two kinds of deferred device work: the tasks "dev_reboot" and
// "dev_diagnostic".
enum class DeviceTask { Reboot, Diagnostics };

// Takes one task; false when it could not be kept (the method then answers
// 9002, "add task list error").
using DeviceTaskSink = std::function<bool(DeviceTask)>;

// Installs the consumer (an empty one removes it). Without a consumer a task
// is only counted and logged, and taken.
void set_device_task_sink(DeviceTaskSink sink);

// Hands one task to the consumer; its answer, true without a consumer.
[[nodiscard]] bool queue_device_task(DeviceTask task);

// How many tasks of each kind were handed over since the last reset.
struct DeviceTaskCounts {
    int reboot = 0;
    int diagnostics = 0;
};
DeviceTaskCounts device_task_counts();
void reset_device_task_counts();

}  // namespace cwmp::rpc
