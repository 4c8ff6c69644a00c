#include "rpc/set_param_val.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "rpc/answer.h"
#include "rpc/device_tasks.h"
#include "rpc/param_key.h"
#include "rpc/soap_fault.h"
#include "rpc/soapgen.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/event_list.h"
#include "state/fr_conf.h"
#include "state/secret_names.h"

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

const std::int32_t* locate_of(const TR_param& p) { return p.parent != nullptr ? p.parent->locate.data() : nullptr; }

// The CWMP fault of a device function's write answer: 0 to 3 are done.
int write_fault(int result) {
    if (result >= 0 && result <= 3) return 0;
    return result == -2 ? fault::InvalidParameterValue : fault::InternalError;
}

// Reads an entry's current value, to put it back should the request fail
// after it was written; false when the device cannot give it.
bool read_old_value(cwmp::rpc::SetEntry& e) {
    e.old = {};
    e.old.type = e.param->type;
    if (call_dev_func(e.param->dev_func, 0, e.old.data(), locate_of(*e.param)) != 0) return false;
    e.old.text.back() = '\0';
    return true;
}

// Puts back the values of the entries written so far (secrets are never
// among them), the last one first, so that a parameter named twice ends
// with the value it had.
void restore_values(const std::vector<cwmp::rpc::SetEntry*>& written) {
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
        cwmp::rpc::SetEntry& e = **it;
        const int rc = call_dev_func(e.param->dev_func, 1, e.old.data(), locate_of(*e.param));
        if (write_fault(rc) != 0) {
            const std::string name = entry_name(e);
            CPE_LOG(kLog, 1, "restoring parameter %s failed: %d\n", name.c_str(), rc);
        }
    }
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

int method_fault(int code) {
    return gen_method_fault(xmlroot.get(), "SetParameterValues", code) != nullptr ? 0 : -1;
}

// Hands over the work the device's answers asked for, once per kind; false
// (with the fault on the entry that asked, if any) when it could not be.
bool hand_over(std::vector<cwmp::rpc::SetEntry>& entries, cwmp::rpc::DeviceTask task, int result, bool asked) {
    if (!asked) return true;
    if (cwmp::rpc::queue_device_task(task)) return true;
    CPE_LOG(kLog, 1, "add task list error\n");
    for (cwmp::rpc::SetEntry& e : entries) {
        if (e.result == result) {
            e.fault = fault::InternalError;
            break;
        }
    }
    return false;
}

bool any_result(const std::vector<cwmp::rpc::SetEntry>& entries, int result) {
    for (const cwmp::rpc::SetEntry& e : entries)
        if (e.result == result) return true;
    return false;
}

int set_param_val(x::Node* method) REQUIRES(tree_lock) {
    auto request = cwmp::rpc::read_set_arguments(method);
    if (!request) {
        CPE_LOG(kLog, 1, "SetParameterValues request unreadable\n");
        return -1;
    }
    auto& entries = request->entries;

    // Nothing changes before the whole request is known to fit: the key,
    // then every entry, then the values to put back should a write fail.
    std::optional<cwmp::rpc::DeviceValue> key;
    if (request->key != nullptr) {
        key = cwmp::rpc::parameter_key(x::text(request->key));
        if (!key) return method_fault(fault::InvalidParameterValue);
    }
    bool failed = false;
    for (cwmp::rpc::SetEntry& e : entries) failed = valid_param(e) != 0 || failed;
    if (!failed) {
        for (cwmp::rpc::SetEntry& e : entries) {
            if (e.secret || read_old_value(e)) continue;
            const std::string name = entry_name(e);
            CPE_LOG(kLog, 1, "reading parameter %s before the write failed\n", name.c_str());
            e.fault = fault::InternalError;
            failed = true;
        }
    }
    if (failed) return answer_faults(entries);
    std::optional<cwmp::rpc::DeviceValue> old_key;
    if (key) {
        old_key = cwmp::rpc::current_parameter_key();
        if (!old_key) return method_fault(fault::InternalError);
    }

    // The values the device can give back first, then the key, the secrets
    // last: they cannot be read back, so nothing after them may fail and
    // leave one to put back.
    std::vector<cwmp::rpc::SetEntry*> written;
    written.reserve(entries.size());
    bool key_stored = false;
    bool reboot = false;
    auto undo = [&] {
        restore_values(written);
        if (key_stored) cwmp::rpc::restore_parameter_key(*old_key);
    };
    for (const bool secrets : {false, true}) {
        if (secrets && key) {
            const int k = cwmp::rpc::store_parameter_key(*key, reboot);
            if (k != 0) {
                undo();
                return method_fault(k);
            }
            key_stored = true;
        }
        for (cwmp::rpc::SetEntry& e : entries) {
            if (e.secret != secrets) continue;
            const int rc = call_dev_func(e.param->dev_func, 1, e.converted.data(), locate_of(*e.param));
            e.fault = write_fault(rc);
            if (e.fault != 0) {
                const std::string name = entry_name(e);
                CPE_LOG(kLog, 1, "set parameter %s value failed: %d\n", name.c_str(), rc);
                undo();
                return answer_faults(entries);
            }
            e.result = rc;
            if (!secrets) written.push_back(&e);
        }
    }
    reboot = reboot || any_result(entries, 1);

    // The work the writes ask for follows only a request that applied whole.
    if (!hand_over(entries, cwmp::rpc::DeviceTask::Reboot, 1, reboot) ||
        !hand_over(entries, cwmp::rpc::DeviceTask::Diagnostics, 2, any_result(entries, 2))) {
        undo();  // a secret written stays: it cannot be read back
        const bool named = std::any_of(entries.begin(), entries.end(),
                                       [](const cwmp::rpc::SetEntry& e) { return e.fault != 0; });
        return named ? answer_faults(entries) : method_fault(fault::InternalError);
    }
    if (any_result(entries, 3)) {
        // The change amounts to a new start with this ACS: report a
        // bootstrap in a session of its own.
        (void)write_fr_conf(fr_conf_path, 1);
        if (add_event("0 BOOTSTRAP", "") == 0) SEM_INFORM.post();
    }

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
    entry.secret = cwmp::state::is_secret_name(name);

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
