#include "rpc/object.h"

#include <cstring>
#include <optional>
#include <string>

#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "datamodel/param_attri.h"
#include "rpc/answer.h"
#include "rpc/device_tasks.h"
#include "rpc/param_value.h"
#include "rpc/soap_fault.h"
#include "rpc/soapgen.h"
#include "runtime/logger.h"
#include "state/changed_params.h"

namespace {

namespace x = cwmp::xml;
namespace fault = cwmp::rpc::fault;

constexpr cwmp::LogSite kLog{8, "object.c"};

// The table whose instance 1 a DeleteObject of the whole table keeps.
constexpr std::string_view kWanConnectionDevices = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.";
// More instances than this are never added at start-up.
constexpr int kStartupInstanceLimit = 8;

bool is_name(const x::Node* n, const char* want) {
    const char* nm = x::name(n);
    return nm != nullptr && std::strcmp(nm, want) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct ObjectArgs {
    std::string name;
    std::string key;
};

// ObjectName and ParameterKey, in any order; nullopt (9005) when the method
// has no children, ObjectName is empty, or either is missing.
std::optional<ObjectArgs> get_argument_val(x::Node* method) {
    if (mxmlGetFirstChild(method) == nullptr) {
        CPE_LOG(kLog, 1, "empty method body\n");
        return std::nullopt;
    }
    ObjectArgs args;
    bool have_name = false;
    bool have_key = false;
    for (x::Node* c = mxmlGetFirstChild(method); c != nullptr && !(have_name && have_key);
         c = mxmlGetNextSibling(c)) {
        if (x::name(c) == nullptr) break;
        if (is_name(c, "ObjectName")) {
            args.name = std::string(x::text(c));
            if (args.name.empty()) {
                CPE_LOG(kLog, 1, "argument ObjectName is empty\n");
                return std::nullopt;
            }
            have_name = true;
        } else if (is_name(c, "ParameterKey")) {
            args.key = std::string(x::text(c));
            have_key = true;
        }
    }
    if (!(have_name && have_key)) {
        CPE_LOG(kLog, 1, "Only have one argument or none in ACS request\n");
        return std::nullopt;
    }
    return args;
}

// The last component of a path ending with ".": "1" of "A.B.1.".
std::string_view last_component(std::string_view path) {
    path.remove_suffix(1);
    const auto dot = path.rfind('.');
    return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

int instance_count(const TR_obj& multi) {
    int n = 0;
    for (const TR_obj* c = multi.child != nullptr ? multi.child->next.get() : nullptr; c != nullptr; c = c->next.get())
        ++n;
    return n;
}

enum class Caller { Acs, Startup };

struct Added {
    int fault = 0;         // 0, or the CWMP fault
    int instance = 0;
    bool reboot = false;   // the device asked for a reboot
    bool skipped = false;  // start-up: enough instances already
};

// Steps 1 to 6 of AddObject: the device, then the tree.
Added add_instance(const std::string& path, Caller caller) REQUIRES(tree_lock) {
    Added out;
    auto refuse = [&out](int code) {
        out.fault = code;
        return out;
    };
    if (path.empty() || path.back() != '.') {
        CPE_LOG(kLog, 1, "ObjectName is not a partial name\n");
        return refuse(fault::InvalidParameterName);
    }
    TR_obj* obj = param_search(path.c_str()).obj;
    const std::string_view last = last_component(path);
    if (obj == nullptr || (!last.empty() && is_digit(last.front()))) {
        CPE_LOG(kLog, 1, "Object path is invalid!\n");
        return refuse(fault::InvalidParameterName);
    }
    if (obj->rw == 0) return refuse(fault::RequestDenied);
    if (obj->child == nullptr || std::strcmp(obj->child->name, "0") != 0) {
        CPE_LOG(kLog, 1, "in param.xml the %s the next layer obj name is not \"0\"!\n", path.c_str());
        return refuse(fault::InternalError);
    }
    const int count = instance_count(*obj);
    if (caller == Caller::Startup && count >= kStartupInstanceLimit) {
        CPE_LOG(kLog, 4, "%s has %d instances already\n", path.c_str(), count);
        out.skipped = true;
        return refuse(fault::ResourcesExceeded);
    }
    if (count >= obj->max) {
        CPE_LOG(kLog, 1, "device exist multi object num is equal to or more than max isntance!\n");
        return refuse(fault::ResourcesExceeded);
    }

    std::int32_t number = 0;
    const int rc = cwmp::datamodel::call_object_func(obj->obj_dev_func, 0, number, obj->locate);
    // A device that reports success without a usable number has added
    // nothing the tree could name.
    if ((rc != 0 && rc != 1) || number <= 0) {
        CPE_LOG(kLog, 1, "add object to device fail!\n");
        return refuse(fault::InternalError);
    }
    out.instance = number;
    if (rc == 1 && caller == Caller::Acs) {
        out.reboot = true;
        if (!cwmp::rpc::queue_device_task(cwmp::rpc::DeviceTask::Reboot)) {
            CPE_LOG(kLog, 1, "add task list error\n");
            return refuse(fault::InternalError);
        }
    }
    if (add_object_tree(number, obj) != 0) {
        CPE_LOG(kLog, 1, "add object %d to the tree failed\n", number);
        return refuse(fault::InternalError);
    }
    return out;
}

// What deleting one instance came to.
enum : int {
    kDeleted = 0,
    kKeyFaultAnswered = -2,  // the ParameterKey write built its fault answer
    kFailed = -1,            // nothing can be answered; the session ends
};

// Deletes one instance on the device, in the attribute store and in the
// tree, then (for the ACS) writes the ParameterKey. kDeleted, a CWMP fault
// code, kKeyFaultAnswered or kFailed.
int delete_instance(const std::string& path, bool& reboot, const std::string* key) REQUIRES(tree_lock) {
    const std::string_view last = last_component(path);
    const std::string parent_path = path.substr(0, path.size() - last.size() - 1);
    TR_obj* parent = nullptr;
    if (!parent_path.empty() && parent_path.back() == '.') parent = param_search(parent_path.c_str()).obj;
    TR_obj* instance = param_search(path.c_str()).obj;
    if (parent == nullptr || instance == nullptr || instance->parent != parent) {
        CPE_LOG(kLog, 1, "Object path is invalid!\n");
        return fault::InvalidParameterName;
    }
    if (parent->rw == 0) return fault::RequestDenied;

    std::int32_t number = cwmp::text::to_int(last);
    CPE_LOG(kLog, 4, "Start call func to delete object\n");
    const int rc = cwmp::datamodel::call_object_func(parent->obj_dev_func, 1, number, instance->locate);
    if (rc != 0 && rc != 1) {
        CPE_LOG(kLog, 1, "Delete object to device fail\n");
        return fault::InternalError;
    }
    if (rc == 1 && !reboot) {
        reboot = true;
        if (!cwmp::rpc::queue_device_task(cwmp::rpc::DeviceTask::Reboot)) {
            CPE_LOG(kLog, 1, "add task list error\n");
            return fault::InternalError;
        }
    }
    // The tree follows the device at once, whatever the ParameterKey write
    // answers: an instance the device no longer has must not stay listed.
    if (del_attri_conf(path.c_str()) != 0) {
        CPE_LOG(kLog, 1, "delete parameter path in attri_conf fail!\n");
        return kFailed;
    }
    // Names below the instance would make the next Inform read parameters
    // that no longer exist.
    cwmp::state::drop_changed_params_below(path);
    if (del_object(parent, instance) != 0) {
        CPE_LOG(kLog, 1, "delete object %s from the tree failed\n", path.c_str());
        return fault::InternalError;
    }
    if (key == nullptr) return kDeleted;
    const int k = set_param_key_device(reboot, *key, "DeleteObject");
    if (k == 1) return kKeyFaultAnswered;
    if (k != 0) return kFailed;
    return kDeleted;
}

int fault_answer(const char* method, int code) {
    return gen_method_fault(xmlroot.get(), method, code) != nullptr ? 0 : -1;
}

}  // namespace

int set_param_key_device(bool& reboot, std::string_view key, const char* method_name) {
    auto value = cwmp::rpc::to_device('s', key);
    // A key longer than the device's text cannot be kept: refused like a
    // value the device refuses.
    const int rc = value ? call_dev_func(pk_dev_func, 1, value->data(), nullptr) : -2;
    if (rc == 0) return 0;
    int code = 0;
    if (rc == 1) {
        if (reboot) return 0;
        reboot = true;
        if (cwmp::rpc::queue_device_task(cwmp::rpc::DeviceTask::Reboot)) return 0;
        CPE_LOG(kLog, 1, "add task list error\n");
        code = fault::InternalError;
    } else if (rc == -2) {
        CPE_LOG(kLog, 1, "set param_key value invalid !\n");
        code = fault::InvalidParameterValue;
    } else {
        CPE_LOG(kLog, 1, "set param_key unknown error!\n");
        code = fault::InternalError;
    }
    return gen_method_fault(xmlroot.get(), method_name, code) != nullptr ? 1 : -1;
}

int process_addobj(cwmp::xml::Node* method) {
    const auto args = get_argument_val(method);
    if (!args) return fault_answer("AddObject", fault::InvalidParameterName);
    Added added = add_instance(args->name, Caller::Acs);
    if (added.fault != 0) return fault_answer("AddObject", added.fault);

    const int k = set_param_key_device(added.reboot, args->key, "AddObject");
    if (k == 1) return 0;  // the key's fault is the answer; the instance stays
    if (k != 0) return -1;

    const cwmp::rpc::Answer answer = cwmp::rpc::begin_answer("AddObjectResponse");
    if (!answer || !cwmp::rpc::add_number(answer.method, "InstanceNumber", added.instance) ||
        !cwmp::rpc::add_number(answer.method, "Status", added.reboot ? 1 : 0))
        return -1;
    return 0;
}

int process_delobj(cwmp::xml::Node* method) {
    const auto args = get_argument_val(method);
    if (!args) return fault_answer("DeleteObject", fault::InvalidParameterName);
    const std::string& path = args->name;
    if (path.back() != '.' || param_search(path.c_str()).obj == nullptr) {
        CPE_LOG(kLog, 1, "Object path is invalid!\n");
        return fault_answer("DeleteObject", fault::InvalidParameterName);
    }

    bool reboot = false;
    int rc = kDeleted;
    const std::string_view last = last_component(path);
    if (!last.empty() && is_digit(last.front())) {
        rc = delete_instance(path, reboot, &args->key);
    } else {
        // The whole table: its instances 1 to 11 that exist.
        const int first = path == kWanConnectionDevices ? 2 : 1;
        for (int i = first; i <= 11 && rc == kDeleted; ++i) {
            const std::string instance = path + std::to_string(i) + ".";
            if (param_search(instance.c_str()).obj != nullptr) rc = delete_instance(instance, reboot, &args->key);
        }
    }
    if (rc == kKeyFaultAnswered) return 0;
    if (rc == kFailed) return -1;
    if (rc != kDeleted) return fault_answer("DeleteObject", rc);

    const cwmp::rpc::Answer answer = cwmp::rpc::begin_answer("DeleteObjectResponse");
    if (!answer || !cwmp::rpc::add_number(answer.method, "Status", reboot ? 1 : 0)) return -1;
    return 0;
}

int init_addobj(const char* object_path) {
    const Added added = add_instance(object_path != nullptr ? object_path : "", Caller::Startup);
    if (added.fault != 0) {
        if (!added.skipped) CPE_LOG(kLog, 1, "init add object %s failed\n", object_path);
        return -1;
    }
    CPE_LOG(kLog, 4, "init add object %s%d.\n", object_path, added.instance);
    return 0;
}

int init_deleteobj(const char* instance_path) {
    const std::string path = instance_path != nullptr ? instance_path : "";
    bool reboot = false;
    const int rc = path.size() > 1 && path.back() == '.' ? delete_instance(path, reboot, nullptr)
                                                         : static_cast<int>(fault::InvalidParameterName);
    if (rc != kDeleted) {
        CPE_LOG(kLog, 1, "init delete object %s failed\n", path.c_str());
        return -1;
    }
    return 0;
}
