/*
 * Answers GetParameterValues by reading each requested parameter through its device function while
 * the caller holds tree_lock. Each name goes through gen_param_node, which treats a name ending in
 * '.' as a partial path covering the object and its whole subtree, and each value becomes one
 * ParameterValueStruct in the ValueList's text. The first nonzero code stops the loop and turns
 * the answer into a fault; otherwise the text is attached once and the arrayType counts the
 * entries.
 */
#include "rpc/get_param_val.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "rpc/answer.h"
#include "rpc/param_value.h"
#include "rpc/soap_fault.h"
#include "rpc/soapgen.h"
#include "runtime/logger.h"

namespace {

namespace x = cwmp::xml;
namespace fault = cwmp::rpc::fault;

constexpr cwmp::LogSite kLog{8, "get_param_val.c"};

// What a full name the tree does not hold is answered with.
constexpr const char* kUnknownNameStandIn = "InternetGatewayDevice.DeviceInfo.VendorConfigFileNumberOfEntries";
// An empty name asks for the whole TR-098 tree.
constexpr const char* kWholeTree = "InternetGatewayDevice.";

bool is_name(const x::Node* n, const char* want) {
    const char* nm = x::name(n);
    return nm != nullptr && std::strcmp(nm, want) == 0;
}

// The ParameterNames element: down the first children of the method.
x::Node* find_parameter_names(x::Node* method) {
    // Follows first children only; without a match the answer is an empty list, not a fault.
    for (x::Node* n = mxmlGetFirstChild(method); n != nullptr; n = mxmlGetFirstChild(n)) {
        if (is_name(n, "ParameterNames")) return n;
    }
    return nullptr;
}

// The parameters of one object under `path`; 9002 at a parameter that may
// not be read through a partial path (access 1) or cannot be read.
int object_params(cwmp::rpc::ValueList& out, const TR_obj& obj, const std::string& path) {
    for (const TR_param* p = obj.first_param.get(); p != nullptr; p = p->next.get()) {
        // A parameter with rw exactly 1 fails the whole partial-path request with 9002 instead of
        // being left out.
        if (p->rw == 1) {
            CPE_LOG(kLog, 1, "Unreadable\n");
            return fault::InternalError;
        }
        const int rc = gen_param_struct(out, path + p->name, *p);
        if (rc != 0) return rc;
    }
    return 0;
}

bool is_template(const TR_obj& obj) { return obj.name[0] == '0'; }

}  // namespace

int gen_param_struct(cwmp::rpc::ValueList& out, std::string_view entry_name, const TR_param& param) {
    const char* type = cwmp::rpc::xsd_type(param.type);
    cwmp::rpc::DeviceValue value;
    value.type = param.type;
    // A parameter without a parent object passes no locate indices to its device function.
    const std::int32_t* locate = param.parent != nullptr ? param.parent->locate.data() : nullptr;
    // A type letter for which xsd_type gives nullptr fails before the device function is called.
    if (type == nullptr || call_dev_func(param.dev_func, 0, value.data(), locate) != 0) {
        const std::string name(entry_name);
        CPE_LOG(kLog, 1, "get parameter %s value failed\n", name.c_str());
        return fault::InternalError;
    }
    // The text buffer is terminated at its last byte in case the device function filled it
    // completely.
    value.text.back() = '\0';
    const auto text = cwmp::rpc::from_device(value);
    if (!text) return fault::InternalError;
    out.wire += "<ParameterValueStruct>";
    // The entry carries the requested name, which for an unknown full name differs from the
    // parameter actually read.
    x::append_text_element(out.wire, "Name", nullptr, {}, entry_name);
    x::append_text_element(out.wire, "Value", "xsi:type", type, *text);
    out.wire += "</ParameterValueStruct>";
    ++out.count;
    return 0;
}

int get_partialpath_value(cwmp::rpc::ValueList& out, TR_obj* obj, const std::string& prefix) {
    // One level: every sibling's parameters first (templates left out), then
    // each sibling's children, starting with the last sibling.
    std::vector<TR_obj*> level;
    for (TR_obj* o = obj; o != nullptr; o = o->next.get()) {
        if (!is_template(*o)) level.push_back(o);
    }
    std::vector<std::string> paths;
    paths.reserve(level.size());
    for (TR_obj* o : level) {
        paths.push_back(prefix + o->name + ".");
        const int rc = object_params(out, *o, paths.back());
        if (rc != 0) return rc;
    }
    for (std::size_t i = level.size(); i-- > 0;) {
        const int rc = get_partialpath_value(out, level[i]->child.get(), paths[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

int gen_param_node(cwmp::rpc::ValueList& out, std::string_view name) {
    const std::string wanted(name);
    if (wanted.empty() || wanted.back() != '.') {
        cwmp::datamodel::Found found = param_search(wanted.c_str());
        if (found.param == nullptr) {
            // Answered, not refused: some ACSs probe with names of their own.
            found = param_search(kUnknownNameStandIn);
            if (found.param == nullptr) return fault::InvalidParameterName;
        }
        return gen_param_struct(out, wanted, *found.param);
    }
    const cwmp::datamodel::Found found = param_search(wanted.c_str());
    if (found.obj == nullptr) {
        CPE_LOG(kLog, 1, "Find Object failed\n");
        return fault::InvalidParameterName;
    }
    // The object's own parameters come first, then the subtree of its children with the same path
    // as prefix.
    const int rc = object_params(out, *found.obj, wanted);
    if (rc != 0) return rc;
    return get_partialpath_value(out, found.obj->child.get(), wanted);
}

int process_get_param_val(cwmp::xml::Node* method) {
    cwmp::rpc::Answer answer = cwmp::rpc::begin_answer("GetParameterValuesResponse");
    if (!answer) return -1;
    cwmp::rpc::ValueList out;
    out.list = x::new_element(answer.method, "ParameterList");
    if (out.list == nullptr) return -1;

    int code = 0;
    if (x::Node* names = find_parameter_names(method)) {
        // Children other than string or xsd:string are skipped, and the loop stops at the first
        // name that returned a fault code.
        for (x::Node* c = mxmlGetFirstChild(names); c != nullptr && code == 0; c = mxmlGetNextSibling(c)) {
            if (!is_name(c, "string") && !is_name(c, "xsd:string")) continue;
            const std::string_view name = x::text(c);
            code = gen_param_node(out, name.empty() ? std::string_view(kWholeTree) : name);
        }
    }
    if (code != 0) return cwmp::rpc::answer_fault(answer, "GetParameterValues", code) != nullptr ? 0 : -1;
    if (!out.wire.empty() && x::add_wire_text(out.list, std::move(out.wire)) == nullptr) return -1;
    // The count is set after attaching, so it matches the entries actually written.
    cwmp::rpc::set_array_type(out.list, "cwmp:ParameterValueStruct", out.count);
    return 0;
}
