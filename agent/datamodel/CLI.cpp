#include "datamodel/CLI.h"

#include <cstring>
#include <new>

#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"

std::list<param_list_node> changed_param_name_list_head;
std::mutex changed_param_name_list_lock;

namespace {
constexpr cwmp::LogSite kLog{3, "CLI.c"};
}  // namespace

int init_changed_param_name_list() {
    std::lock_guard lk(changed_param_name_list_lock);
    changed_param_name_list_head.clear();
    return 0;
}

int add_changed_param(const char* name) {
    if (name == nullptr) return -1;
    std::lock_guard lk(changed_param_name_list_lock);
    for (const param_list_node& n : changed_param_name_list_head) {
        if (n.reported == 0 && std::strncmp(n.name, name, sizeof n.name - 1) == 0) {
            CPE_LOG(kLog, 4, "node %s already exists in changed_param_name_list\n", name);
            return 0;
        }
    }
    try {
        param_list_node n{};
        cwmp::text::copy(n.name, name);
        changed_param_name_list_head.push_back(n);
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "malloc for param_list_node failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Add node %s into changed_param_name_list success\n", name);
    return 0;
}

int flush_changed_param_list() {
    std::lock_guard lk(changed_param_name_list_lock);
    changed_param_name_list_head.remove_if([](const param_list_node& n) {
        if (n.reported != 1) return false;
        CPE_LOG(kLog, 4, "free param_list_node:%d\n", static_cast<int>(sizeof n));
        return true;
    });
    return 0;
}

int val_changed(std::span<const std::string> names) {
    int highest = 0;
    for (const std::string& name : names) {
        const cwmp::datamodel::Found found = param_search(name.c_str());
        if (found.param == nullptr) {
            CPE_LOG(kLog, 1, "Not find %s.\n", name.c_str());
            return -1;
        }
        const int noti = found.param->noti;
        if (noti == 1 || noti == 2) {
            if (add_changed_param(name.c_str()) != 0) {
                CPE_LOG(kLog, 1, noti == 1 ? "Invoke add_changed_param(%s) failed.\n"
                                           : "Invoke add_changed_param(%s) failed\n",
                        name.c_str());
                return -1;
            }
            if (noti == 1) {
                CPE_LOG(kLog, 4, "Invoke add_changed_param(%s) success.\n", name.c_str());
                CPE_LOG(kLog, 4, "Parameter's notification is 1. Agent will send this parameter to acs in next inform.\n");
            } else {
                CPE_LOG(kLog, 4, "Invoke add_changed_param(%s) success\n", name.c_str());
                CPE_LOG(kLog, 4, "Parameter's notification is 2.Agent will send this parameter to acs at once.\n");
            }
            if (noti > highest) highest = noti;
        } else if (noti == 0) {
            CPE_LOG(kLog, 4, "Parameter's notification is 0.Agent willnot notify acs.\n");
        } else {
            CPE_LOG(kLog, 1, "Wrong notification value(%d) of %s\n", noti, name.c_str());
        }
    }
    if (highest > 0) {
        if (add_event("4 VALUE CHANGE", "") != 0) {
            CPE_LOG(kLog, 1, "Add VALUE CHANGED node in event_list failed\n");
            return -1;
        }
        CPE_LOG(kLog, 4, "Add VALUE CHANGED node in event_list success\n");
        if (highest == 2) SEM_INFORM.post();
    }
    return highest;
}

namespace cwmp::datamodel {
std::vector<param_list_node> snapshot_changed_params() {
    std::lock_guard lk(changed_param_name_list_lock);
    return {changed_param_name_list_head.begin(), changed_param_name_list_head.end()};
}
void clear_changed_params() {
    std::lock_guard lk(changed_param_name_list_lock);
    changed_param_name_list_head.clear();
}
}  // namespace cwmp::datamodel
