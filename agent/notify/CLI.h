// The local notification channel: the thread p_CLI that serves the router's
// message queue and carries out its commands (changed values, instances,
// periodic and log settings, a bootstrap).
#pragma once

#include <string_view>

#include "datamodel/TRF_param.h"  // tree_lock

// Starts the queue thread p_CLI (detached, for the process life); 0 or -1.
[[nodiscard]] int init_CLI();
// The body of p_CLI: the listening socket that marks the running agent, the
// queue (created owner-only when absent), then one message after another,
// each carried out under tree_lock.
void func_CLI();
// Carries out one command line. Caller holds tree_lock. 0, or -1 for a
// wrong string or a step that failed.
[[nodiscard]] int process_mq(std::string_view text) REQUIRES(tree_lock);
// Adds instance `number` (from 1) of the multi-instance object `path`
// (ending with ".") to the tree; the device already holds it. Caller holds
// tree_lock. 0 or -1.
[[nodiscard]] int add_multi_obj(const char* path, int number) REQUIRES(tree_lock);
// Removes the instance `path` ("....Object.N.") from the tree with its
// attribute records and its pending changes; the device already dropped it.
// Caller holds tree_lock. 0 or -1.
[[nodiscard]] int del_multi_obj(const char* path) REQUIRES(tree_lock);

namespace cwmp::notify {
// The port of p_CLI's listening socket: CPE_CLI_PORT (0: any free port),
// else 1234.
int cli_port();
}  // namespace cwmp::notify
