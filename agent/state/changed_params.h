// The changed-parameter list that the next Inform reports, the notification
// rule that fills it, and the notes of the agent's own writes (so that the
// router's echo of a value the ACS set is not reported back as a change).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "datamodel/TRF_param.h"  // tree_lock

struct TR_param;

// One changed parameter: full name (up to 255 characters) and whether an
// Inform already carried it.
struct param_list_node {
    char name[256];
    int reported;
};

// Taken after tree_lock when both are held (the Inform, the local channel);
// only the logger's lock is taken under it.
extern cwmp::Mutex changed_param_name_list_lock ACQUIRED_AFTER(tree_lock);
// Order of arrival; a name occurs at most once among the unreported nodes.
extern std::list<param_list_node> changed_param_name_list_head GUARDED_BY(changed_param_name_list_lock);

[[nodiscard]] int init_changed_param_name_list() EXCLUDES(changed_param_name_list_lock);
[[nodiscard]] int add_changed_param(const char* name) EXCLUDES(changed_param_name_list_lock);
int flush_changed_param_list() EXCLUDES(changed_param_name_list_lock);

// Applies each name's notification attribute: 1 puts it on the changed list
// for the next Inform, 2 does so and posts SEM_INFORM, 0 ignores it; with any
// 1 or 2 the event "4 VALUE CHANGE" is queued. Returns 2 when some name had
// notification 2, else 1 when some had 1, else 0; -1 at the first unknown
// name (the names before it keep their effect, no event is queued) or when
// the list or the event cannot take an entry. Callers hold tree_lock; the
// list lock and the event lock are taken one after the other.
[[nodiscard]] int val_changed(std::span<const std::string> names) REQUIRES(tree_lock)
    EXCLUDES(changed_param_name_list_lock);

namespace cwmp::state {
std::vector<param_list_node> snapshot_changed_params() EXCLUDES(changed_param_name_list_lock);
void clear_changed_params() EXCLUDES(changed_param_name_list_lock);
// Drops the unreported changes of names that begin with `path` (an instance
// that is gone). Caller holds tree_lock.
void drop_changed_params_below(std::string_view path) REQUIRES(tree_lock)
    EXCLUDES(changed_param_name_list_lock);

// The router announces every change of some settings, those the ACS made
// through the agent too; such an echo of the agent's own write is not a
// change to report. Every write the agent makes through a device function
// is noted here (the value read back right after it); the notes are
// dropped when the ACS accepts the next Inform.
void note_own_write(const char* func_name, const std::int32_t* locate);
// True, and one note consumed, when `param` was written by the agent since
// the last accepted Inform and still holds what the agent read back after
// its write (a parameter that cannot be read counts as holding it). A
// different value drops the note: the change came from elsewhere. Caller
// holds tree_lock (a device read).
bool take_own_echo(const TR_param& param) REQUIRES(tree_lock);
void clear_own_writes();
std::size_t own_write_count();
}  // namespace cwmp::state
