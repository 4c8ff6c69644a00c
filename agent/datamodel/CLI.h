// The local notification channel and the changed-parameter list that the
// next Inform reports.
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <vector>

// One changed parameter: full name (up to 255 characters) and whether an
// Inform already carried it.
struct param_list_node {
    char name[256];
    int reported;
};

// Order of arrival; a name occurs at most once among the unreported nodes.
extern std::list<param_list_node> changed_param_name_list_head;
extern std::mutex changed_param_name_list_lock;

[[nodiscard]] int init_changed_param_name_list();
[[nodiscard]] int add_changed_param(const char* name);
int flush_changed_param_list();

namespace cwmp::datamodel {
std::vector<param_list_node> snapshot_changed_params();
void clear_changed_params();
}  // namespace cwmp::datamodel
