// GetParameterAttributes and SetParameterAttributes: the ACS reads and sets
// a parameter's notification and access list. The values live in the
// parameter nodes and, across restarts, in the attribute store.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/xml.h"
#include "datamodel/TRF_param.h"
#include "datamodel/param_attri.h"
#include "datamodel/tree_walk.h"
#include "rpc/param_attri_rpc.h"
#include "rpc/soap_fault.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/logger.h"

namespace {

// Method messages carry the session modules' number, store updates the data
// model's.
constexpr cwmp::LogSite kLog{8, "param_attri.c"};
constexpr cwmp::LogSite kStoreLog{6, "param_attri.c"};

namespace x = cwmp::xml;
namespace text = cwmp::text;
namespace dm = cwmp::datamodel;
using cwmp::rpc::fault::Code;

constexpr const char* kWholeTree = "InternetGatewayDevice.";

// Comments, CDATA sections and declarations come out of the parser as
// elements named "!..." or "?..."; they are never arguments.
bool is_argument(const x::Node* n) {
    const char* nm = x::name(n);
    return nm != nullptr && nm[0] != '!' && nm[0] != '?';
}

std::vector<x::Node*> arguments(x::Node* parent) {
    std::vector<x::Node*> out;
    for (x::Node* c = parent != nullptr ? mxmlGetFirstChild(parent) : nullptr; c != nullptr; c = mxmlGetNextSibling(c))
        if (is_argument(c)) out.push_back(c);
    return out;
}

// Replaces the envelope built so far by a fault answer; 0 or -1.
int answer_fault(x::Node* envelope, const char* method, int code) {
    mxmlDelete(envelope);
    return gen_method_fault(xmlroot.get(), method, code) != nullptr ? 0 : -1;
}

// ---- GetParameterAttributes ------------------------------------------------

bool add_attr_struct(x::Node* list, const TR_param& p, const std::string& full_name) {
    x::Node* s = x::new_element(list, "ParameterAttributeStruct");
    if (s == nullptr) {
        CPE_LOG(kLog, 1, "Can't generate <ParameterAttriubteStruct> node\n");
        CPE_LOG(kLog, 1, "Generate <GetParameterAttributeStruct> Unsuccessfully\n");
        return false;
    }
    bool ok = true;
    if (x::new_text_element(s, "Name", full_name) == nullptr) {
        CPE_LOG(kLog, 1, "Can't generate <Name> node\n");
        ok = false;
    } else if (x::new_text_element(s, "Notification", std::to_string(p.noti)) == nullptr) {
        CPE_LOG(kLog, 1, "Can't generate <Notification> node\n");
        ok = false;
    } else if (x::Node* acl = x::new_element(s, "AccessList"); acl == nullptr) {
        CPE_LOG(kLog, 1, "Can't generate <AccessList> node\n");
        ok = false;
    } else {
        x::set_attr(acl, "SOAP-ENC:arrayType", "xsd:string[1]");
        if (x::new_text_element(acl, "string", text::view(p.access_list)) == nullptr) {
            CPE_LOG(kLog, 1, "Can't generate Accesslist item node\n");
            ok = false;
        }
    }
    if (!ok) CPE_LOG(kLog, 1, "Generate <ParameterAttributeStrcut>...</ParameterAttributeStruct> unsuccessfully\n");
    return ok;
}

enum class Listed { Ok, Fault, Failed };

// The structs for one requested name; a fault code in *code.
Listed list_name(x::Node* list, std::string name, std::size_t& count, int& code) REQUIRES(tree_lock) {
    auto add = [&](TR_param& p, const std::string& full) {
        if (!add_attr_struct(list, p, full)) return false;
        ++count;
        return true;
    };
    if (name.empty()) {
        CPE_LOG(kLog, 4, "An empty string\n");
        name = kWholeTree;
    }
    if (name.back() == '.') {
        CPE_LOG(kLog, 4, "This partial path name is :%s\n", name.c_str());
        const dm::Found found = param_search(name.c_str());
        if (found.obj == nullptr) {
            CPE_LOG(kLog, 1, "Not find parameter:%s\n", name.c_str());
            code = Code::InvalidParameterName;
            return Listed::Fault;
        }
        CPE_LOG(kLog, 4, "Find  out parameter:%s\n", name.c_str());
        return dm::for_each_param_below(*found.obj, name, add) ? Listed::Ok : Listed::Failed;
    }
    CPE_LOG(kLog, 4, "This is a full parameter name\n");
    CPE_LOG(kLog, 4, "The full parameter name : %s\n", name.c_str());
    const dm::Found found = param_search(name.c_str());
    if (found.param == nullptr) {
        CPE_LOG(kLog, 1, "Can't find parameter:%s\n", name.c_str());
        code = Code::InvalidParameterName;
        return Listed::Fault;
    }
    CPE_LOG(kLog, 4, "Find out parameter:%s\n", name.c_str());
    return add(*found.param, name) ? Listed::Ok : Listed::Failed;
}

// ---- SetParameterAttributes: reading the request ---------------------------

// "true"/"1" and "false"/"0"; anything else (an empty text too) is refused.
int read_flag(std::string_view v) {
    if (v == "true" || v == "1") return 1;
    if (v == "false" || v == "0") return 0;
    return -1;
}

// A notification value: decimal 0 to 2 and nothing else.
int read_notification(std::string_view v) {
    if (v.size() != 1 || v[0] < '0' || v[0] > '2') return -1;
    return v[0] - '0';
}

// The first entry of an AccessList element (or its own text).
std::string_view first_access_entry(x::Node* acl) {
    const std::string_view own = x::text(acl);
    if (!own.empty()) return own;
    for (x::Node* c : arguments(acl)) return x::text(c);
    return {};
}

// The named parameter, or each parameter of the named object and its
// subtree, takes notification `noti`: a parameter whose notification may not
// be changed refuses any other value than the one it has.
bool notification_settable(const dm::Found& found, const std::string& name, std::int32_t noti) {
    auto check = [noti](TR_param& p, const std::string& full) {
        CPE_LOG(kLog, 4, "tr_param->name:%s  noti_rw = %d\n", p.name, p.noti_rw);
        CPE_LOG(kLog, 4, "param_name_bk1:%s\n", full.c_str());
        return p.noti_rw != 0 || p.noti == noti;
    };
    if (found.param != nullptr) return found.param->noti_rw != 0 || found.param->noti == noti;
    return dm::for_each_param_below(*found.obj, name, check);
}

// One struct: its five children by position, whatever their names. 0 or
// the fault code.
int read_struct(x::Node* s, TR_set_para_attr_struct& r) REQUIRES(tree_lock) {
    const std::vector<x::Node*> f = arguments(s);
    if (f.size() < 5) return Code::InvalidArguments;

    std::string name(x::text(f[0]));
    if (name.empty()) {
        CPE_LOG(kLog, 4, "An empty string 2\n");
        name = kWholeTree;
    }
    if (name.size() > dm::kMaxAttrName) {
        CPE_LOG(kLog, 1, "Parameter name longer than %d characters\n", static_cast<int>(dm::kMaxAttrName));
        return Code::InvalidArguments;
    }
    dm::Found found;
    if (name.back() == '.') {
        CPE_LOG(kLog, 4, "This is a partial path name:%s\n", name.c_str());
        found = param_search(name.c_str());
        found.param = nullptr;
    } else {
        CPE_LOG(kLog, 4, "It is a full name:%s\n", name.c_str());
        CPE_LOG(kLog, 4, "before Find out parameter:%s\n", name.c_str());
        found = param_search(name.c_str());
        found.obj = nullptr;
    }
    if (!found) {
        CPE_LOG(kLog, 1, "Error parameter name.\n");
        return Code::InvalidParameterName;
    }
    text::copy(r.name, name);

    const std::string_view noti_change = x::text(f[1]);
    r.noti_change = read_flag(noti_change);
    if (r.noti_change < 0) {
        const std::string shown(noti_change);
        CPE_LOG(kLog, 1, "Error value of NotificationChange: %s\n", shown.c_str());
        return Code::InvalidArguments;
    }
    if (r.noti_change == 1) {
        // Read only when it is to be applied: an ACS that changes just the
        // access list sends an empty Notification.
        const std::string_view noti = x::text(f[2]);
        r.noti = read_notification(noti);
        if (r.noti < 0) {
            const std::string shown(noti);
            CPE_LOG(kLog, 1, "Error value of Notification: %s\n", shown.c_str());
            return Code::InvalidArguments;
        }
        CPE_LOG(kLog, 4, "The value of Notification is: %d\n", r.noti);
        // Only a notification that is asked for can be refused: an ACS that
        // sets an access list alone says NotificationChange false.
        if (!notification_settable(found, name, r.noti)) return Code::NotificationRejected;
    }

    const std::string_view acl_change = x::text(f[3]);
    if (kLog.enabled(1)) {
        const std::string shown(acl_change);
        CPE_LOG(kLog, 1, "acc_change_node->child->value.opaque: %s.\n", shown.c_str());
    }
    r.access_list_change = read_flag(acl_change);
    if (r.access_list_change < 0) {
        const std::string shown(acl_change);
        CPE_LOG(kLog, 1, "Accelist_change error: %s.\n", shown.c_str());
        return Code::InvalidArguments;
    }
    if (r.access_list_change == 1) {
        const std::string_view acl = first_access_entry(f[4]);
        if (acl.size() > dm::kMaxAccessList) {
            CPE_LOG(kLog, 1, "Access list longer than %d characters\n", static_cast<int>(dm::kMaxAccessList));
            return Code::InvalidArguments;
        }
        text::copy(r.access_list, acl);
    }
    CPE_LOG(kLog, 4, "The value of AccessListChange is:%d\n", r.access_list_change);
    return 0;
}

// ---- SetParameterAttributes: applying --------------------------------------

// What a parameter node held before the request, to put back when the
// store cannot be written.
struct Saved {
    TR_param* param;
    std::int32_t noti;
    char access_list[sizeof(TR_param{}.access_list)];
};

class Applier {
public:
    bool load() {
        int count = 0;
        if (read_attr_conf(dm::kAttrAll, count, &records_) != 0) {
            CPE_LOG(kStoreLog, 1, "Find out failed.\n");
            return false;
        }
        return true;
    }

    // One record onto one parameter and into the records of the store.
    void apply(const TR_set_para_attr_struct& r, TR_param& p, const std::string& name) {
        remember(p);
        bool switched_off = false;
        if (r.noti_change == 1 && r.noti != p.noti) {
            switched_off = r.noti == 0;
            p.noti = r.noti;
        }
        if (r.access_list_change == 1) (void)dm::set_access_list(p, text::view(r.access_list));

        const auto at = find(name);
        // A record is dropped only when the parameter is back at what its
        // definition says; a notification 0 over another default, or an
        // access list of the ACS's own, must survive a restart.
        if (switched_off && p.noti_def == 0 && text::view(p.access_list) == dm::kDefaultAccessList) {
            if (at != records_.end()) {
                CPE_LOG(kStoreLog, 4, "Find out parameter in the attr.conf.\n");
                records_.erase(at);
                CPE_LOG(kStoreLog, 4, "Del element in attr_conf ok\n");
            } else {
                CPE_LOG(kStoreLog, 4, "Parameter isnot in the attr.conf.\n");
            }
            return;
        }
        if (at != records_.end()) {
            at->noti = p.noti;
            text::copy(at->access_list, text::view(p.access_list));
            CPE_LOG(kStoreLog, 4, "Change element in attr_conf ok.\n");
        } else {
            records_.push_back(dm::make_attr(name, p.noti, text::view(p.access_list)));
            CPE_LOG(kStoreLog, 4, "Add element to attr_conf ok.\n");
        }
    }

    // Writes the store once for the whole request; on failure the nodes get
    // their old values back, so tree and store never disagree. 0, or the
    // fault: 9004 when the records would not fit, 9002 when the file could
    // not be written.
    int commit() {
        if (records_.size() > dm::kMaxAttrRecords) {
            CPE_LOG(kStoreLog, 1, "More than %d attribute records refused\n", static_cast<int>(dm::kMaxAttrRecords));
            restore();
            return Code::ResourcesExceeded;
        }
        if (write_attr_conf(dm::kAttrAll, static_cast<int>(records_.size()), records_) == 0) return 0;
        CPE_LOG(kStoreLog, 1, "Change element in attri.conf fail.\n");
        restore();
        return Code::InternalError;
    }

private:
    std::vector<TR_param_attr>::iterator find(const std::string& name) {
        for (auto it = records_.begin(); it != records_.end(); ++it)
            if (text::view(it->name) == name) return it;
        return records_.end();
    }
    void restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            it->param->noti = it->noti;
            std::memcpy(it->param->access_list, it->access_list, sizeof it->access_list);
        }
    }
    void remember(TR_param& p) {
        Saved s{&p, p.noti, {}};
        std::memcpy(s.access_list, p.access_list, sizeof s.access_list);
        saved_.push_back(s);
    }

    std::vector<TR_param_attr> records_;
    std::vector<Saved> saved_;
};

// 0, or the fault code of a request that was not applied.
int apply_structs(const std::vector<TR_set_para_attr_struct>& structs) REQUIRES(tree_lock) {
    Applier applier;
    if (!applier.load()) return Code::InternalError;
    for (const TR_set_para_attr_struct& r : structs) {
        const std::string name(text::view(r.name));
        const dm::Found found = param_search(name.c_str());
        if (name.back() != '.') {
            // Checked while reading; the tree cannot change under tree_lock.
            if (found.param == nullptr) return Code::InternalError;
            applier.apply(r, *found.param, name);
            continue;
        }
        if (found.obj == nullptr) return Code::InternalError;
        auto one = [&](TR_param& p, const std::string& full) {
            CPE_LOG(kLog, 4, "spattr->name:%s\n", full.c_str());
            applier.apply(r, p, full);
            return true;
        };
        (void)dm::for_each_param_below(*found.obj, name, one);
    }
    return applier.commit();
}

int empty_set_response() {
    if (gen_soap_frame("SetParameterAttributesResponse") == nullptr) {
        CPE_LOG(kLog, 1, "Generate SetParameterAttributesResponse error\n");
        return -1;
    }
    return 0;
}

}  // namespace

namespace cwmp::rpc {

SetAttrRequest read_set_attr_request(x::Node* method) {
    SetAttrRequest out;
    x::Node* list = x::find_element(method, method, "ParameterList", nullptr, nullptr, true);
    if (list == nullptr) {
        CPE_LOG(kLog, 4, "Can't find ParameterList node\n");
        return out;
    }
    x::Node* first = x::find_element(list, list, "SetParameterAttributesStruct", nullptr, nullptr, true);
    if (first == nullptr) {
        CPE_LOG(kLog, 4, "The ParameterList of SetParameterAttributes request has no parameters in this envelope\n");
        return out;
    }
    std::vector<x::Node*> items;
    for (x::Node* s = first; s != nullptr; s = mxmlGetNextSibling(s))
        if (is_argument(s)) items.push_back(s);
    CPE_LOG(kLog, 4, "The num of SetParameterAttributesStruct is :%d\n", static_cast<int>(items.size()));
    out.structs.reserve(items.size());
    for (x::Node* s : items) {
        if (arguments(s).empty()) continue;  // a struct without children says nothing
        TR_set_para_attr_struct r;
        const int code = read_struct(s, r);
        if (code != 0) {
            out.structs.clear();
            out.fault = code;
            return out;
        }
        out.structs.push_back(r);
    }
    return out;
}

void register_attri_methods() {
    (void)register_method("GetParameterAttributes", process_get_para_attr);
    (void)register_method("SetParameterAttributes", process_set_para_attr);
}

}  // namespace cwmp::rpc

int process_get_para_attr(cwmp::xml::Node* method) {
    x::Node* env = gen_env(xmlroot.get());
    if (env == nullptr) {
        CPE_LOG(kLog, 1, "Generate <SOAP-ENV:Envelope> error\n");
        CPE_LOG(kLog, 1, "Generate SOAP part unsuccessfully\n");
        return -1;
    }
    if (gen_soap_header(env) == nullptr) {
        CPE_LOG(kLog, 1, "Generate <SOAP-ENV:Header> error\n");
        CPE_LOG(kLog, 1, "Generate SOAP part unsuccessfully\n");
        return -1;
    }
    x::Node* body = gen_soap_body(env);
    if (body == nullptr) {
        CPE_LOG(kLog, 1, "Generate SOAP part unsuccessfully\n");
        return -1;
    }
    x::Node* response = gen_method_name("GetParameterAttributesResponse", body);
    if (response == nullptr) {
        CPE_LOG(kLog, 1, "Generate GetParameterAttributesResponse method name unsuccessfully\n");
        return -1;
    }
    if (arguments(method).empty()) {
        CPE_LOG(kLog, 4, "This GetParameterAttributes request have no arguments nodes, only have method node\n");
        return 0;
    }
    x::Node* names = x::find_element(method, method, "ParameterNames", nullptr, nullptr, true);
    if (names == nullptr) {
        CPE_LOG(kLog, 4, "Not find <ParameterNames> node in GetParameterAttributes request soap envelope\n");
        return 0;
    }
    x::Node* list = x::new_element(response, "ParameterList");
    if (list == nullptr) {
        CPE_LOG(kLog, 1, "Can't generate <ParameterList> node\n");
        CPE_LOG(kLog, 1, "Generate <ParameterList> node unsuccessfully\n");
        return -1;
    }
    const std::vector<x::Node*> requested = arguments(names);
    if (requested.empty()) CPE_LOG(kLog, 4, "The ParameterNames of GetParameterAttributes has no parameters\n");
    std::size_t count = 0;
    for (x::Node* n : requested) {
        int code = 0;
        switch (list_name(list, std::string(x::text(n)), count, code)) {
        case Listed::Ok: break;
        case Listed::Fault: return answer_fault(env, "GetParameterAttributes", code);
        case Listed::Failed: return -1;
        }
    }
    x::set_attr(list, "SOAP-ENC:arrayType", "cwmp:ParameterAttributeStruct[" + std::to_string(count) + "]");
    return 0;
}

int process_set_para_attr(cwmp::xml::Node* method) {
    const cwmp::rpc::SetAttrRequest request = cwmp::rpc::read_set_attr_request(method);
    if (request.fault != 0) {
        if (gen_method_fault(xmlroot.get(), "SetParameterAttributes", request.fault) == nullptr) {
            CPE_LOG(kLog, 1, "Gen_method_code failed.\n");
            CPE_LOG(kLog, 1, "Parse set parameter attributes struct failed.\n");
            return -1;
        }
        CPE_LOG(kLog, 4, "Generate fault code already.\n");
        return 0;
    }
    if (const int code = request.structs.empty() ? 0 : apply_structs(request.structs); code != 0) {
        if (gen_method_fault(xmlroot.get(), "SetParameterAttributes", code) == nullptr) {
            CPE_LOG(kLog, 1, "Gen_set_param_name_fault_code failed.\n");
            return -1;
        }
        return 0;
    }
    CPE_LOG(kLog, 4, "free spattr:%d\n", static_cast<int>(request.structs.size()));
    return empty_set_response();
}
