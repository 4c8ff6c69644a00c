#include "rpc/device_tasks.h"

#include <exception>

#include "base/mutex.h"
#include "runtime/logger.h"

namespace cwmp::rpc {
namespace {

constexpr cwmp::LogSite kLog{8, "set_param_val.c"};

// Written at start-up and by the session handler thread; the lock keeps a
// test's reads of the counts well defined.
cwmp::Mutex g_lock;  // a leaf; the sink runs without it
DeviceTaskSink g_sink GUARDED_BY(g_lock);
DeviceTaskCounts g_counts GUARDED_BY(g_lock);

const char* task_name(DeviceTask task) {
    return task == DeviceTask::Reboot ? "dev_reboot" : "dev_diagnostic";
}

}  // namespace

void set_device_task_sink(DeviceTaskSink sink) {
    cwmp::MutexLock lk(g_lock);
    g_sink = std::move(sink);
}

bool queue_device_task(DeviceTask task) {
    DeviceTaskSink sink;
    {
        cwmp::MutexLock lk(g_lock);
        if (task == DeviceTask::Reboot)
            ++g_counts.reboot;
        else
            ++g_counts.diagnostics;
        sink = g_sink;
    }
    CPE_LOG(kLog, 4, "Task %s requested\n", task_name(task));
    if (!sink) return true;
    try {
        return sink(task);
    } catch (const std::exception& e) {
        CPE_LOG(kLog, 1, "Task %s not kept: %s\n", task_name(task), e.what());
        return false;
    }
}

DeviceTaskCounts device_task_counts() {
    cwmp::MutexLock lk(g_lock);
    return g_counts;
}

void reset_device_task_counts() {
    cwmp::MutexLock lk(g_lock);
    g_counts = {};
}

}  // namespace cwmp::rpc
