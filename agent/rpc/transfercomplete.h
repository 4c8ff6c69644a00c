// TransferComplete, the request the agent owes the ACS after a transfer, and
// the ACS's answers to the agent's own requests: TransferCompleteResponse and
// SOAP faults (8005 asks for a retry).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/xml.h"
#include "state/transfer_records.h"

// Builds the TransferComplete envelope for the record below xmlroot (CWMP ID
// "transfercomplete"); 0 or -1.
[[nodiscard]] int gen_tran_comp_method(const TR_tran_comp& record);
// Settles the oldest TransferComplete in flight; 0, or -1 for a wrong ID or
// when none is in flight.
[[nodiscard]] int process_tran_comp_resp(cwmp::xml::Node* method);
// A fault the ACS sent for the Inform or a TransferComplete; 0 or -1.
[[nodiscard]] int process_soap_fault(cwmp::xml::Node* method);

namespace cwmp::rpc {
// Installs TransferCompleteResponse and Fault in the method dispatch and the
// builder of TransferComplete requests (start-up).
void register_transfer_complete();

// A transfer's fault code as TransferComplete may report it: 0, or a code
// the fault table holds; any other code is logged and reported as 9002.
std::int32_t reportable_fault(int code);
// The outcome of a transfer as TransferComplete reports it: the command key,
// the start and complete times, the reportable fault code and its text.
TR_tran_comp transfer_outcome(std::string_view key, int code, std::int64_t start, std::int64_t complete);
}  // namespace cwmp::rpc
