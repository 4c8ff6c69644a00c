// The Inform that opens every session, and the ACS's InformResponse.
#pragma once

#include <atomic>

#include "base/xml.h"

// 1 once the ACS accepted this session's Inform. Handler thread (atomic).
extern std::atomic<int> inform_flag;
// Responses the ACS allows per message in this session (its MaxEnvelopes).
// Handler thread (atomic).
extern std::atomic<int> ACS_MAX_ENVELOPES;

// Builds the Inform below xmlroot (or, when the device cannot be read, a
// 9002 fault envelope in its place); 0 when an envelope is ready, -1 when
// nothing could be built.
[[nodiscard]] int init_inform();
// Accepts an InformResponse; 0 or -1.
[[nodiscard]] int process_inform_resp(cwmp::xml::Node* method);

namespace cwmp::rpc {
// Installs the InformResponse handler and its factory-reset follow-up in the
// method dispatch (start-up).
void register_inform_methods();
}  // namespace cwmp::rpc
