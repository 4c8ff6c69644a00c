/*
 * Builds TransferComplete requests from queued records and settles the queued entry when the ACS
 * answers. Each request carries the header ID transfercomplete. The answer handlers compare the
 * current header_id with that ID to tell which of the agent's requests an answer is for, and a
 * fault 8005 on the Inform restarts the Inform instead. The handlers act on the first
 * TransferComplete entry in flight, and settle removes it and reports the result to the download
 * state and the owed-transfer record. register_transfer_complete installs the handlers and the
 * builder at start-up.
 */
#include "rpc/transfercomplete.h"

#include <string>

#include "base/text.h"
#include "rpc/inform.h"
#include "rpc/soap_fault.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/cpe_req_list.h"
#include "state/dl_conf.h"
#include "state/owed_transfers.h"

namespace {

constexpr cwmp::LogSite kLog{8, "transfercomplete.c"};
constexpr const char* kRequest = "TransferComplete";
constexpr std::string_view kId = "transfercomplete";
constexpr int kRetryFault = 8005;

namespace x = cwmp::xml;

// The unknown time: a time the agent does not know (0) is sent so, never
// as an empty element, which an ACS refuses.
constexpr std::string_view kUnknownTime = "0001-01-01T00:00:00Z";

bool add_time(x::Node* method, const char* name, std::int64_t seconds) {
    // A zero time becomes the fixed unknown value; any other time that cannot be formatted fails
    // the whole request.
    if (seconds == 0) return x::new_text_element(method, name, kUnknownTime) != nullptr;
    const auto t = cwmp::rpc::time_text(seconds);
    return t && x::new_text_element(method, name, *t) != nullptr;
}

// The entry the ACS's answer is for: the oldest one in flight.
cpe_req_node* answered_entry() {
    cpe_req_node* n = cwmp::state::first_in_flight(kRequest);
    if (n == nullptr) CPE_LOG(kLog, 1, "Can't Find TransferComplete node\n");
    return n;
}

// Removes a settled entry; an outcome read from the download state record is
// then reported, and the record is released.
void settle(cpe_req_node* node) {
    // Both fields are read before del_req, so nothing is taken from the entry's record after the
    // entry is deleted. An entry without a TR_tran_comp record counts as not from the download
    // state, with owed ID 0.
    const auto* rec = dynamic_cast<const TR_tran_comp*>(node->req_param_struct.get());
    const bool from_state = rec != nullptr && rec->from_download_state;
    const std::uint64_t owed = rec != nullptr ? rec->owed_id : 0;
    del_req(node);
    if (from_state) cwmp::state::download_outcome_settled();
    cwmp::state::owed_transfer_settled(owed);
}

}  // namespace

int gen_tran_comp_method(const TR_tran_comp& r) {
    // Set before the frame is built, because gen_soap_header reads this state when it writes the
    // cwmp:ID header.
    have_soap_head = 1;
    cwmp::rpc::set_header_id(kId);
    // Relies on gen_xml_header having made the declaration; without it the frame fails, and so
    // does this request.
    x::Node* method = gen_soap_frame(kRequest);
    x::Node* fault = nullptr;
    // The && chain stops at the first failed allocation. fault is assigned inside the chain so
    // that the two fault children go below FaultStruct, and the element order is CommandKey,
    // FaultStruct, StartTime, CompleteTime.
    const bool ok = method != nullptr &&
                    x::new_text_element(method, "CommandKey", cwmp::text::view(r.command_key)) != nullptr &&
                    (fault = x::new_element(method, "FaultStruct")) != nullptr &&
                    x::new_text_element(fault, "FaultCode", std::to_string(r.fault_struct.fault_code)) != nullptr &&
                    x::new_text_element(fault, "FaultString", cwmp::text::view(r.fault_struct.fault_string)) != nullptr &&
                    add_time(method, "StartTime", r.start_time) && add_time(method, "CompleteTime", r.complete_time);
    if (!ok) {
        CPE_LOG(kLog, 1, "generate transfercomplete argument failed\n");
        return -1;
    }
    return 0;
}

int process_tran_comp_resp(x::Node*) {
    if (cwmp::rpc::header_id() != kId) {
        CPE_LOG(kLog, 1, "ID value is error in transfercompleter response\n");
        return -1;
    }
    // Cleared only after the ID matched, so an answer to some other request leaves the header
    // state as it was.
    have_soap_head = 0;
    cwmp::rpc::set_header_id("");
    cpe_req_node* node = answered_entry();
    if (node == nullptr) return -1;
    settle(node);
    CPE_LOG(kLog, 4, "Delete transfercomplete req_list successfully\n");
    return 0;
}

int process_soap_fault(x::Node* method) {
    x::Node* code_el = method != nullptr ? x::find_element(method, method, "FaultCode", nullptr, nullptr, true) : nullptr;
    if (code_el == nullptr) {
        CPE_LOG(kLog, 1, "Can't FInd Fault Code\n");
        return -1;
    }
    const std::string_view code_text = x::text(code_el);
    if (code_text.empty()) {
        CPE_LOG(kLog, 1, "Fault Code is NULL\n");
        return -1;
    }
    const int code = cwmp::text::to_int(code_text);
    CPE_LOG(kLog, 4, "Fault Code: %d\n", code);
    const std::string_view id = cwmp::rpc::header_id();

    // Only fault 8005 is retried. For any other code, a TransferComplete entry is settled at once,
    // and other IDs are ignored with 0.
    if (code == kRetryFault) {
        if (id == "inform") {
            CPE_LOG(kLog, 4, "Inform fault response\n");
            ++inform_retry;
            return init_inform() == 0 ? 0 : -1;
        }
        if (id == kId) {
            CPE_LOG(kLog, 4, "Transfer complete fault response");
            cpe_req_node* node = answered_entry();
            if (node == nullptr) return -1;
            // With a maximum of 3, try counts 0, 1 and 2 are raised and the entry is kept; the
            // fault that finds count 3 settles the entry.
            if (node->try_count < get_max_try_time()) {
                // Kept, and in flight until the next session offers it again.
                ++node->try_count;
                return 0;
            }
            CPE_LOG(kLog, 1, "Transfer request Retry times full\n");
            settle(node);
            CPE_LOG(kLog, 4, "Delete transfer success\n");
            return 0;
        }
        CPE_LOG(kLog, 1, "UNKNOW SOAP Header\n");
        return -1;
    }
    if (id == kId) {
        cpe_req_node* node = answered_entry();
        if (node == nullptr) return -1;
        settle(node);
        CPE_LOG(kLog, 4, "Delete transfer success\n");
    }
    return 0;
}

namespace cwmp::rpc {

void register_transfer_complete() {
    (void)register_method("TransferCompleteResponse", [](x::Node* m) { return process_tran_comp_resp(m); });
    (void)register_method("Fault", [](x::Node* m) { return process_soap_fault(m); });
    // The builder rejects, with -1, a queue entry whose record is not a TR_tran_comp.
    cwmp::state::set_request_builder(kRequest, [](cpe_req_node& n) {
        const auto* rec = dynamic_cast<const TR_tran_comp*>(n.req_param_struct.get());
        return rec != nullptr ? gen_tran_comp_method(*rec) : -1;
    });
}

}  // namespace cwmp::rpc

namespace cwmp::rpc {

std::int32_t reportable_fault(int code) {
    if (code == 0) return 0;
    // A fault_search result below 0 means the table lacks the code, so 12345 is reported as
    // fault::InternalError, while a listed code passes unchanged.
    if (fault_search(code) < 0) {
        CPE_LOG(kLog, 1, "Unknow this fault code\n");
        return fault::InternalError;
    }
    return code;
}

TR_tran_comp transfer_outcome(std::string_view key, int code, std::int64_t start, std::int64_t complete) {
    TR_tran_comp r;
    cwmp::text::copy(r.command_key, key);
    r.start_time = start;
    r.complete_time = complete;
    r.fault_struct.fault_code = reportable_fault(code);
    // The text is looked up only for a nonzero code; the lookup's result is ignored, so a missing
    // text leaves fault_string as constructed.
    if (r.fault_struct.fault_code != 0) (void)get_fault_string(r.fault_struct.fault_code, r.fault_struct.fault_string);
    return r;
}

}  // namespace cwmp::rpc
