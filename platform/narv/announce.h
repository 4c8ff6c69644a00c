// The router's configuration daemon: a change of a setting the agent reads
// from the store only at start-up is announced to the agent over its local
// message queue, whoever made the change (the agent on the ACS's behalf, or
// another program through these functions).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "spec.h"

namespace cwmp::narv {

// The command line announcing that `spec`'s parameter now holds `value`;
// nullopt for parameters the daemon does not announce.
std::optional<std::string> announcement(const ParamSpec& spec, std::string_view value);

// Sends the announcement of a changed value to the agent's queue (the
// queue of the agent's configuration directory), without waiting: no queue
// or a full one drops it. Journaled as "narv_announce".
void announce_change(const ParamSpec& spec, std::string_view value);

// Seconds of a dateTime text taken as UTC, as the agent reads reference
// times; times before 1970 (the unknown time) give 2001-01-01T00:00:00, the
// agent's own start-up default. nullopt for text that is no dateTime.
std::optional<long long> reference_seconds(std::string_view date_time);

}  // namespace cwmp::narv
