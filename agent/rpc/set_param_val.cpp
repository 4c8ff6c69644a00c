#include "rpc/set_param_val.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "rpc/answer.h"
#include "rpc/device_tasks.h"
#include "rpc/soap_fault.h"
#include "rpc/soapgen.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/event_list.h"
#include "state/fr_conf.h"

namespace {

namespace x = cwmp::xml;
namespace fault = cwmp::rpc::fault;

constexpr cwmp::LogSite kLog{8, "set_param_val.c"};

bool is_name(const x::Node* n, const char* want) {
    const char* nm = x::name(n);
    return nm != nullptr && std::strcmp(nm, want) == 0;
}

// Comments, CDATA sections and declarations are no part of the arguments.
bool is_markup(const x::Node* n) {
    const char* nm = x::name(n);
    return nm != nullptr && (nm[0] == '!' || nm[0] == '?');
}

// The count an arrayType declares: the number after '[' (read as atoi
// does), which needs a later ']'; nullopt when absent or negative.
std::optional<long long> declared_count(const x::Node* list) {
    const char* type = x::get_attr(list, ":arrayType");
    if (type == nullptr) return std::nullopt;
    const std::string_view t(type);
    const auto open = t.find('[');
    if (open == std::string_view::npos || t.find(']', open + 1) == std::string_view::npos) return std::nullopt;
    const long long n = cwmp::text::leading_int(t.substr(open + 1));
    if (n < 0) return std::nullopt;
    return n;
}

// Reads the structs of ParameterList into `out`; false when unreadable.
bool read_list(x::Node* list, std::vector<cwmp::rpc::SetEntry>& out) {
    const auto count = declared_count(list);
    if (!count) return false;
    for (x::Node* c = mxmlGetFirstChild(list); c != nullptr; c = mxmlGetNextSibling(c)) {
        if (!x::is_element(c) || is_markup(c)) continue;
        if (static_cast<long long>(out.size()) >= *count) return false;
        if (!is_name(c, "ParameterValueStruct")) continue;
        cwmp::rpc::SetEntry entry;
        for (x::Node* f = mxmlGetFirstChild(c); f != nullptr; f = mxmlGetNextSibling(f)) {
            if (entry.name == nullptr && is_name(f, "Name")) entry.name = f;
            if (entry.value == nullptr && is_name(f, "Value")) entry.value = f;
        }
        out.push_back(entry);
    }
    return true;
}

std::string entry_name(const cwmp::rpc::SetEntry& e) { return std::string(x::text(e.name)); }

// Acts on what a device function's write answered; 0 or the entry's fault.
int apply_result(int result, bool& reboot) {
    switch (result) {
    case 0: return 0;
    case 1:
        reboot = true;
        if (!cwmp::rpc::queue_device_task(cwmp::rpc::DeviceTask::Reboot)) {
            CPE_LOG(kLog, 1, "add task list error\n");
            return fault::InternalError;
        }
        return 0;
    case 2:
        if (!cwmp::rpc::queue_device_task(cwmp::rpc::DeviceTask::Diagnostics)) {
            CPE_LOG(kLog, 1, "add task list error\n");
            return fault::InternalError;
        }
        return 0;
    case 3:
        // The change amounts to a new start with this ACS: report a
        // bootstrap in a session of its own.
        (void)write_fr_conf(fr_conf_path, 1);
        if (add_event("0 BOOTSTRAP", "") == 0) SEM_INFORM.post();
        return 0;
    case -2: return fault::InvalidParameterValue;
    default: return fault::InternalError;
    }
}

// Writes the ParameterKey after a successful request; its answer is only
// logged.
void write_parameter_key(const x::Node* key) {
    const std::string_view text = x::text(key);
    auto value = cwmp::rpc::to_device('s', text);
    if (!value) {
        CPE_LOG(kLog, 1, "ParameterKey too long for the device, not written\n");
        return;
    }
    const int rc = call_dev_func(pk_dev_func, 1, value->data(), nullptr);
    if (rc != 0) CPE_LOG(kLog, 1, "set param_key result %d\n", rc);
}

// Fault 9003 with one SetParameterValuesFault per failing entry.
int answer_faults(const std::vector<cwmp::rpc::SetEntry>& entries) {
    x::Node* f = gen_method_fault(xmlroot.get(), "SetParameterValues", fault::InvalidArguments);
    if (f == nullptr) return -1;
    for (const cwmp::rpc::SetEntry& e : entries) {
        if (e.fault == 0) continue;
        char text[fault::kTextSize] = {};
        (void)get_fault_string(e.fault, text);
        x::Node* s = x::new_element(f, "SetParameterValuesFault");
        if (s == nullptr || x::new_text_element(s, "ParameterName", entry_name(e)) == nullptr ||
            !cwmp::rpc::add_number(s, "FaultCode", e.fault) ||
            x::new_text_element(s, "FaultString", text) == nullptr)
            return -1;
    }
    return 0;
}

int set_param_val(x::Node* method) REQUIRES(tree_lock) {
    auto request = cwmp::rpc::read_set_arguments(method);
    if (!request) {
        CPE_LOG(kLog, 1, "SetParameterValues request unreadable\n");
        return -1;
    }
    auto& entries = request->entries;

    bool failed = false;
    for (cwmp::rpc::SetEntry& e : entries) failed = valid_param(e) != 0 || failed;

    bool reboot = false;
    if (!failed) {
        for (cwmp::rpc::SetEntry& e : entries) {
            const TR_param& p = *e.param;
            const std::int32_t* locate = p.parent != nullptr ? p.parent->locate.data() : nullptr;
            e.fault = apply_result(call_dev_func(p.dev_func, 1, e.converted.data(), locate), reboot);
            if (e.fault != 0) {
                // The writes stop here; those before it stay done.
                const std::string name = entry_name(e);
                CPE_LOG(kLog, 1, "set parameter %s value failed: %d\n", name.c_str(), e.fault);
                failed = true;
                break;
            }
        }
    }

    if (failed) return answer_faults(entries);

    if (request->key != nullptr) write_parameter_key(request->key);
    const cwmp::rpc::Answer answer = cwmp::rpc::begin_answer("SetParameterValuesResponse");
    if (!answer) return -1;
    if (!cwmp::rpc::add_number(answer.method, "Status", reboot ? 1 : 0)) return -1;
    CPE_LOG(kLog, 4, "generate response success\n");
    return 0;
}

}  // namespace

namespace cwmp::rpc {

std::optional<SetRequest> read_set_arguments(cwmp::xml::Node* method) {
    if (mxmlGetFirstChild(method) == nullptr) return std::nullopt;
    SetRequest request;
    bool have_list = false;
    for (x::Node* c = mxmlGetFirstChild(method); c != nullptr; c = mxmlGetNextSibling(c)) {
        if (request.key == nullptr && is_name(c, "ParameterKey")) {
            request.key = c;
        } else if (!have_list && is_name(c, "ParameterList")) {
            have_list = true;
            if (!read_list(c, request.entries)) return std::nullopt;
        }
    }
    return request;
}

}  // namespace cwmp::rpc

int valid_param(cwmp::rpc::SetEntry& entry) {
    auto refuse = [&entry](int code) {
        entry.fault = code;
        return code;
    };
    const std::string name = entry_name(entry);
    if (name.empty() || name.back() == '.') return refuse(fault::InvalidParameterName);
    entry.param = param_search(name.c_str()).param;
    if (entry.param == nullptr) return refuse(fault::InvalidParameterName);

    const char* declared = entry.value != nullptr ? x::get_attr(entry.value, ":type") : nullptr;
    if (declared == nullptr) return refuse(fault::InvalidParameterType);
    const char letter = cwmp::rpc::declared_type(declared);
    if (letter == '\0' || letter != entry.param->type) return refuse(fault::InvalidParameterType);
    if (entry.param->rw == 0) return refuse(fault::NonWritableParameter);

    auto converted = cwmp::rpc::to_device(letter, x::text(entry.value));
    if (!converted) return refuse(fault::InvalidParameterValue);
    entry.converted = *converted;
    entry.fault = 0;
    return 0;
}

int process_set_param_val(cwmp::xml::Node* method) {
    try {
        return set_param_val(method);
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "Memory is not enough\n");
        return -1;
    }
}
