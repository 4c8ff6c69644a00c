#include "datamodel/CLI.h"

#include <cstring>
#include <new>

#include "base/text.h"
#include "runtime/logger.h"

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
