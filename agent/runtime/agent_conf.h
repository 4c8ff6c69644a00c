// The agent configuration record and its working copy agent.conf, rebuilt
// from the configuration store at every start.
#pragma once

#include <cstdint>
#include <string>

#include "base/text.h"

struct agent_conf_record {
    char acs_url[256];
    char acs_username[256];
    char acs_password[256];
    std::uint16_t periodic_enable;
    std::int32_t periodic_interval;
    char periodic_time[24];
    char extra_text[36];
    std::int32_t ser_port;
    char conn_req_username[256];
    char conn_req_password[256];
    std::int32_t max_try_time;
    char reboot_cmd_key[cwmp::text::kCommandKeySize];
    std::int32_t flag_reboot;
};

[[nodiscard]] int init_agent_conf();
[[nodiscard]] int get_agent_conf(agent_conf_record* conf);
[[nodiscard]] int set_agent_conf(const agent_conf_record* conf);

namespace cwmp::runtime {
// The 13-line text of agent.conf for a record.
std::string format_agent_conf(const agent_conf_record& conf);
// Fills a cleared record from agent.conf text (lines past the 13th ignored,
// text after the last line feed ignored, long lines cut to their field).
void parse_agent_conf(const std::string& text, agent_conf_record& conf);
// Marks the cached store values stale (tests that change the store).
void invalidate_agent_conf_cache();
// At the start of a session: takes the ACS URL and credentials, and the
// reboot state, from the store again (the ACS, the local queue or the
// router may have changed them), and rewrites agent.conf when its URL is
// no longer the store's. One store read.
void refresh_acs_settings();
}  // namespace cwmp::runtime
