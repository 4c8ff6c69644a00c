// The local notification channel and the changed-parameter list that the
// next Inform reports.
#pragma once

#include <list>
#include <mutex>
#include <span>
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

// Applies each name's notification attribute: 1 puts it on the changed list
// for the next Inform, 2 does so and posts SEM_INFORM, 0 ignores it; with any
// 1 or 2 the event "4 VALUE CHANGE" is queued. Returns 2 when some name had
// notification 2, else 1 when some had 1, else 0; -1 at the first unknown
// name (the names before it keep their effect, no event is queued) or when
// the list or the event cannot take an entry. Callers hold tree_lock.
[[nodiscard]] int val_changed(std::span<const std::string> names);

namespace cwmp::datamodel {
std::vector<param_list_node> snapshot_changed_params();
void clear_changed_params();
}  // namespace cwmp::datamodel
