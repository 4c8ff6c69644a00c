#include "rpc/object.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "datamodel/param_attri.h"
#include "rpc/answer.h"
#include "rpc/device_tasks.h"
#include "rpc/param_key.h"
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

// The locate of instance `number` of `multi`: the table's own with the
// number in its first free slot, as the tree gives its instances.
cwmp::datamodel::Locate instance_locate(const TR_obj& multi, std::int32_t number) {
    cwmp::datamodel::Locate locate = multi.locate;
    for (auto& slot : locate) {
        if (slot == 0) {
            slot = number;
            break;
        }
    }
    return locate;
}

// Takes back an instance the device added for a request that failed.
void remove_from_device(const TR_obj& multi, std::int32_t number) {
    std::int32_t n = number;
    const int rc = cwmp::datamodel::call_object_func(multi.obj_dev_func, 1, n, instance_locate(multi, number));
    if (rc != 0 && rc != 1) CPE_LOG(kLog, 1, "removing object %d from the device failed\n", number);
}

struct Added {
    int fault = 0;         // 0, or the CWMP fault
    int instance = 0;
    TR_obj* multi = nullptr;  // the table it was added to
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
    out.multi = obj;
    out.reboot = rc == 1 && caller == Caller::Acs;
    if (add_object_tree(number, obj) != 0) {
        CPE_LOG(kLog, 1, "add object %d to the tree failed\n", number);
        // The tree cannot name it: the device must not keep it either.
        remove_from_device(*obj, number);
        return refuse(fault::InternalError);
    }
    return out;
}

// Takes an added instance out of the tree and off the device again: the
// request is answered as failed, so nothing of it may stay.
void undo_add(const Added& added) REQUIRES(tree_lock) {
    const std::string path = cwmp::datamodel::object_path(*added.multi) + std::to_string(added.instance) + ".";
    if (TR_obj* instance = param_search(path.c_str()).obj; instance != nullptr)
        (void)del_object(added.multi, instance);
    remove_from_device(*added.multi, added.instance);
}

// What deleting one instance came to.
enum : int {
    kDeleted = 0,
    kFailed = -1,  // nothing can be answered; the session ends
};

// The instance a path names and the table it belongs to, or the fault.
struct Target {
    TR_obj* parent = nullptr;
    TR_obj* instance = nullptr;
    int fault = 0;
};

Target find_instance(const std::string& path) REQUIRES(tree_lock) {
    Target t;
    const std::string_view last = last_component(path);
    const std::string parent_path = path.substr(0, path.size() - last.size() - 1);
    if (!parent_path.empty() && parent_path.back() == '.') t.parent = param_search(parent_path.c_str()).obj;
    t.instance = param_search(path.c_str()).obj;
    if (t.parent == nullptr || t.instance == nullptr || t.instance->parent != t.parent) {
        CPE_LOG(kLog, 1, "Object path is invalid!\n");
        t.fault = fault::InvalidParameterName;
    } else if (t.parent->rw == 0) {
        t.fault = fault::RequestDenied;
    }
    return t;
}

// Deletes one instance on the device, in the attribute store and in the
// tree; `reboot` is set when the device asks for one (the caller hands the
// task over). kDeleted, a CWMP fault code, or kFailed.
int delete_instance(const std::string& path, bool& reboot) REQUIRES(tree_lock) {
    const Target t = find_instance(path);
    if (t.fault != 0) return t.fault;

    std::int32_t number = cwmp::text::to_int(last_component(path));
    CPE_LOG(kLog, 4, "Start call func to delete object\n");
    const int rc = cwmp::datamodel::call_object_func(t.parent->obj_dev_func, 1, number, t.instance->locate);
    if (rc != 0 && rc != 1) {
        CPE_LOG(kLog, 1, "Delete object to device fail\n");
        return fault::InternalError;
    }
    if (rc == 1) reboot = true;
    // The tree follows the device at once: an instance the device no longer
    // has must not stay listed.
    if (del_attri_conf(path.c_str()) != 0) {
        CPE_LOG(kLog, 1, "delete parameter path in attri_conf fail!\n");
        return kFailed;
    }
    // Names below the instance would make the next Inform read parameters
    // that no longer exist.
    cwmp::state::drop_changed_params_below(path);
    if (del_object(t.parent, t.instance) != 0) {
        CPE_LOG(kLog, 1, "delete object %s from the tree failed\n", path.c_str());
        return fault::InternalError;
    }
    return kDeleted;
}

int fault_answer(const char* method, int code) {
    return gen_method_fault(xmlroot.get(), method, code) != nullptr ? 0 : -1;
}

}  // namespace

int process_addobj(cwmp::xml::Node* method) {
    const auto args = get_argument_val(method);
    if (!args) return fault_answer("AddObject", fault::InvalidParameterName);
    // The key is checked before anything changes, and the key the device
    // holds is kept to be put back should the request fail after storing it.
    const auto key = cwmp::rpc::parameter_key(args->key);
    if (!key) return fault_answer("AddObject", fault::InvalidParameterValue);
    const auto old_key = cwmp::rpc::current_parameter_key();
    if (!old_key) return fault_answer("AddObject", fault::InternalError);

    Added added = add_instance(args->name, Caller::Acs);
    if (added.fault != 0) return fault_answer("AddObject", added.fault);

    const int k = cwmp::rpc::store_parameter_key(*key, added.reboot);
    if (k != 0) {
        undo_add(added);
        return fault_answer("AddObject", k);
    }
    if (added.reboot && !cwmp::rpc::queue_device_task(cwmp::rpc::DeviceTask::Reboot)) {
        CPE_LOG(kLog, 1, "add task list error\n");
        cwmp::rpc::restore_parameter_key(*old_key);
        undo_add(added);
        return fault_answer("AddObject", fault::InternalError);
    }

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
    const auto key = cwmp::rpc::parameter_key(args->key);
    if (!key) return fault_answer("DeleteObject", fault::InvalidParameterValue);

    // The instances to delete, each checked before any is.
    std::vector<std::string> instances;
    const std::string_view last = last_component(path);
    if (!last.empty() && is_digit(last.front())) {
        instances.push_back(path);
    } else {
        // The whole table: its instances 1 to 11 that exist.
        const int first = path == kWanConnectionDevices ? 2 : 1;
        for (int i = first; i <= 11; ++i) {
            std::string instance = path + std::to_string(i) + ".";
            if (param_search(instance.c_str()).obj != nullptr) instances.push_back(std::move(instance));
        }
    }
    for (const std::string& instance : instances)
        if (const int f = find_instance(instance).fault; f != 0) return fault_answer("DeleteObject", f);

    // A deletion cannot be undone, so the key is stored first; it goes back
    // to the old one when the device refuses the deletion.
    const auto old_key = cwmp::rpc::current_parameter_key();
    if (!old_key) return fault_answer("DeleteObject", fault::InternalError);
    bool reboot = false;
    if (const int k = cwmp::rpc::store_parameter_key(*key, reboot); k != 0) return fault_answer("DeleteObject", k);

    std::size_t done = 0;
    int rc = kDeleted;
    for (; done < instances.size() && rc == kDeleted; ++done) rc = delete_instance(instances[done], reboot);
    if (rc != kDeleted) {
        cwmp::rpc::restore_parameter_key(*old_key);
        if (done > 1) CPE_LOG(kLog, 1, "%zu instances of %s were deleted before the fault\n", done - 1, path.c_str());
        return rc == kFailed ? -1 : fault_answer("DeleteObject", rc);
    }
    // The instances are gone whatever happens to the task: Status 1 tells
    // the ACS that a reboot is due even when it could not be scheduled.
    if (reboot && !cwmp::rpc::queue_device_task(cwmp::rpc::DeviceTask::Reboot))
        CPE_LOG(kLog, 1, "add task list error\n");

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
    const int rc = path.size() > 1 && path.back() == '.' ? delete_instance(path, reboot)
                                                         : static_cast<int>(fault::InvalidParameterName);
    if (rc != kDeleted) {
        CPE_LOG(kLog, 1, "init delete object %s failed\n", path.c_str());
        return -1;
    }
    if (reboot && !cwmp::rpc::queue_device_task(cwmp::rpc::DeviceTask::Reboot))
        CPE_LOG(kLog, 1, "add task list error\n");
    return 0;
}
