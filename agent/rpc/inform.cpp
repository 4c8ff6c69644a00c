/*
 * Builds the session's Inform request and handles the ACS's InformResponse. init_inform reads the
 * device identity, takes the pending events, then reads eight fixed parameters, the parameter
 * named by the WAN function and every changed parameter under tree_lock, and build_inform writes
 * the whole envelope below xmlroot. A failure while reading answers a 9002 fault, a failure while
 * building returns -1. process_inform_resp checks the header ID set here, stores the ACS's
 * MaxEnvelopes, sets inform_flag and calls modify_event_list and flush_changed_param_list.
 */
#include "rpc/inform.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/store.h"
#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "rpc/soap_fault.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/changed_params.h"
#include "state/event_list.h"
#include "state/fr_conf.h"
#include "state/secret_names.h"

// Set to 1 once an InformResponse with the matching header ID was processed.
std::atomic<int> inform_flag{0};
// The ACS's MaxEnvelopes from the last InformResponse, at least 1 after an accepted one; it is 0
// while a response is being checked and stays 0 when its ID does not match.
std::atomic<int> ACS_MAX_ENVELOPES{1};

namespace {

constexpr cwmp::LogSite kLog{8, "inform.c"};
constexpr cwmp::LogSite kDevLog{7, "inform.c"};

namespace x = cwmp::xml;

constexpr std::array<const char*, 8> kFixedNames = {
    "InternetGatewayDevice.DeviceInfo.SpecVersion",
    "InternetGatewayDevice.DeviceInfo.HardwareVersion",
    "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
    "InternetGatewayDevice.DeviceInfo.Description",
    "InternetGatewayDevice.DeviceInfo.Customerid",
    "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
    "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
    "InternetGatewayDevice.ManagementServer.ParameterKey",
};

struct DeviceId {
    // Each field holds up to 64 characters plus NUL, the OUI six.
    char manufacturer[65];
    char oui[7];
    char product_class[65];
    char serial_number[65];
};

struct ParamEntry {
    std::string name;
    // The data model type letter: i, u and b values go into number, every other type into text.
    char type = '\0';
    std::int32_t number = 0;
    char text[256] = {};
};

struct EventEntry {
    char code[65];
    char key[cwmp::text::kCommandKeySize];
};

// Reads one identity text through its slot function into a field of its size.
bool read_identity(const char* func, std::span<char> field) {
    // Read into a 256-byte buffer terminated at its end, then copied into the narrower field.
    char buf[256] = {};
    if (call_dev_func(func, 0, buf, nullptr) != 0) {
        CPE_LOG(kDevLog, 1, "Invoke dev_func failed.\n");
        return false;
    }
    buf[sizeof buf - 1] = '\0';
    cwmp::text::copy(field, buf);
    return true;
}

// get_para_val: the type letter and value of one entry, read from the device.
// Callers hold tree_lock.
int get_para_val(ParamEntry& entry) REQUIRES(tree_lock) {
    const cwmp::datamodel::Found found = param_search(entry.name.c_str());
    if (found.param == nullptr) {
        CPE_LOG(kLog, 1, "Do not find match parameter\n");
        return -1;
    }
    TR_param* p = found.param;
    entry.type = p->type;
    const std::int32_t* locate = p->parent != nullptr ? p->parent->locate.data() : nullptr;
    void* value = nullptr;
    switch (p->type) {
    case 'i':
    case 'u':
    case 'b': value = &entry.number; break;
    default: value = entry.text; break;
    }
    if (call_dev_func(p->dev_func, 0, value, locate) == -1) {
        CPE_LOG(kLog, 1, "Get parameter value from dev_func failed.\n");
        return -1;
    }
    // Terminating text matters only for text types; for numbers the buffer stays as initialised.
    entry.text[sizeof entry.text - 1] = '\0';
    return 0;
}

// The Event array of the Inform: every pending event but the retry marker;
// all of them, the marker included, are marked as sent.
std::vector<EventEntry> take_events() {
    std::vector<EventEntry> out;
    cwmp::MutexLock lk(event_list_lock);
    for (event_node& e : event_list_head) {
        if (std::strcmp(e.event_code, "M RETRY CONNECT") != 0) {
            EventEntry entry{};
            cwmp::text::copy(entry.code, e.event_code);
            cwmp::text::copy(entry.key, e.command_key);
            out.push_back(entry);
        }
        // Marking happens here, before the Inform is built or accepted.
        e.sent = 1;
    }
    return out;
}

bool build_inform(const DeviceId& id, const std::vector<EventEntry>& events,
                  const std::vector<ParamEntry>& params) {
    // The ID "inform" is what process_inform_resp later requires in the response header.
    cwmp::rpc::set_header_id("inform");
    have_soap_head = 1;
    x::Node* method = gen_soap_frame("Inform");
    if (method == nullptr) return false;

    x::Node* device = x::new_element(method, "DeviceId");
    if (device == nullptr || !x::new_text_element(device, "Manufacturer", id.manufacturer) ||
        !x::new_text_element(device, "OUI", id.oui) ||
        !x::new_text_element(device, "ProductClass", id.product_class) ||
        !x::new_text_element(device, "SerialNumber", id.serial_number))
        return false;

    x::Node* event = x::new_element(method, "Event");
    if (event == nullptr) return false;
    x::set_attr(event, "xsi:type", "SOAP-ENC:Array");
    x::set_attr(event, "SOAP-ENC:arrayType", "cwmp:EventStruct[" + std::to_string(events.size()) + "]");
    for (const EventEntry& e : events) {
        x::Node* s = x::new_element(event, "EventStruct");
        if (s == nullptr || !x::new_text_element(s, "EventCode", e.code) ||
            !x::new_text_element(s, "CommandKey", e.key))
            return false;
    }
    const auto now = cwmp::rpc::time_text(dev_get_cur_time());
    // MaxEnvelopes is always sent as 1; CurrentTime is empty when the device time cannot be
    // formatted.
    if (!x::new_text_element(method, "MaxEnvelopes", "1") ||
        !x::new_text_element(method, "CurrentTime", now ? *now : "") ||
        !x::new_text_element(method, "RetryCount", std::to_string(inform_retry.load())))
        return false;

    x::Node* list = x::new_element(method, "ParameterList");
    if (list == nullptr) return false;
    x::set_attr(list, "xsi:type", "SOAP-ENC:Array");
    x::set_attr(list, "SOAP-ENC:arrayType",
                "cwmp:ParameterValueStruct[" + std::to_string(params.size()) + "]");
    for (const ParamEntry& p : params) {
        const char* type = nullptr;
        std::string value;
        switch (p.type) {
        case 'b': type = "xsd:boolean"; value = p.number != 0 ? "1" : "0"; break;
        case 'i': type = "xsd:int"; value = std::to_string(p.number); break;
        // An unsignedInt is reinterpreted from the 32-bit field, so a device value of -1 is sent
        // as 4294967295.
        case 'u': type = "xsd:unsignedInt"; value = std::to_string(static_cast<std::uint32_t>(p.number)); break;
        case 's': type = "xsd:string"; value = p.text; break;
        // Device functions deliver dateTime and base64 values as text.
        case 'd': type = "xsd:dateTime"; value = p.text; break;
        case 'B': type = "xsd:base64"; value = p.text; break;
        // Any other type letter aborts the whole Inform; init_inform then returns -1 without a
        // fault.
        default: {
            const char letter[2] = {p.type, '\0'};
            CPE_LOG(kLog, 1, "Don't support this Data type: %s\n", letter);
            return false;
        }
        }
        // A secret reads as empty, whatever the device returned.
        if ((p.type == 's' || p.type == 'B') && cwmp::state::is_secret_name(p.name)) value.clear();
        x::Node* s = x::new_element(list, "ParameterValueStruct");
        if (s == nullptr || !x::new_text_element(s, "Name", p.name)) return false;
        x::Node* v = x::new_text_element(s, "Value", value);
        if (v == nullptr) return false;
        x::set_attr(v, "xsi:type", type);
    }
    return true;
}

int inform_fault() {
    return gen_method_fault(xmlroot.get(), "Inform", cwmp::rpc::fault::InternalError) != nullptr ? 0 : -1;
}

// Runs after an accepted InformResponse: when the store's factory-reset flag reads 1, the fr_conf
// file is written with 0.
void clear_factory_reset_flag() {
    std::int32_t flag = 0;
    {
        // The store session is closed at the end of this scope, before the file is written.
        cwmp::store::Session store;
        flag = store.read_i32(cwmp::store::kFactoryResetFlag, 1);
    }
    if (flag == 1) (void)write_fr_conf(fr_conf_path, 0);
}

}  // namespace

int init_inform() {
    DeviceId id{};
    if (!read_identity(manu_dev_func, id.manufacturer) || !read_identity(oui_dev_func, id.oui) ||
        !read_identity(class_dev_func, id.product_class) ||
        !read_identity(serial_dev_func, id.serial_number)) {
        CPE_LOG(kLog, 1, "Invoke get_deviceid_struct failed.\n");
        return inform_fault();
    }

    // Events are taken, and marked sent, before any parameter is read, so a later read failure
    // still leaves them marked.
    const std::vector<EventEntry> events = take_events();

    char wan_name[100] = {};
    // call_wan_func supplies the name of one more parameter, which becomes the ninth entry after
    // the eight fixed names.
    if (cwmp::datamodel::call_wan_func(wan_dev_func, wan_name) != 0) {
        CPE_LOG(kLog, 1, "Call dll device func failed.\n");
        return inform_fault();
    }

    std::vector<ParamEntry> params(kFixedNames.size() + 1);
    for (std::size_t i = 0; i < kFixedNames.size(); ++i) params[i].name = kFixedNames[i];
    params[kFixedNames.size()].name = wan_name;

    {
        // Device functions run under the tree lock, not under the list lock.
        cwmp::MutexLock tree(tree_lock);
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (get_para_val(params[i]) != 0) {
                CPE_LOG(kLog, 1, "Get_parameter's type and value failed! i=%d\n", static_cast<int>(i));
                return inform_fault();
            }
        }
        // Every node goes in, also one an earlier Inform of this session
        // carried (an Inform built again after a 401 or a retry fault):
        // nodes leave the list only when the ACS accepts an Inform. A name
        // is listed once, whatever number of nodes it has.
        std::vector<std::string> changed;
        {
            // The list lock nests inside tree_lock here; code taking both must take them in this
            // order.
            cwmp::MutexLock lk(changed_param_name_list_lock);
            for (param_list_node& n : changed_param_name_list_head) {
                const std::string_view name = cwmp::text::view(n.name);
                // Every node is flagged reported, also one whose name was skipped as a duplicate.
                n.reported = 1;
                bool listed = false;
                // Example: nodes X, the full ParameterKey name and X again add only X, since
                // ParameterKey is already a fixed entry and X was listed once.
                for (const ParamEntry& p : params) listed = listed || p.name == name;
                for (const std::string& c : changed) listed = listed || c == name;
                if (!listed) changed.emplace_back(name);
            }
        }
        for (const std::string& name : changed) {
            ParamEntry e;
            e.name = name;
            // Values of changed names are read after the list lock was released, still under
            // tree_lock.
            if (get_para_val(e) != 0) {
                CPE_LOG(kLog, 1, "Get_parameter's type and value failed!\n");
                return inform_fault();
            }
            params.push_back(std::move(e));
        }
    }

    if (!build_inform(id, events, params)) {
        CPE_LOG(kLog, 1, "Generate inform method failed\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Generate Inform method Success.\n");
    return 0;
}

int process_inform_resp(cwmp::xml::Node* method) {
    // Zeroed first; a value is only set below when the header ID matches.
    ACS_MAX_ENVELOPES = 0;
    // A response whose ID is not "inform" is rejected and leaves have_soap_head and the ID as they
    // are.
    if (cwmp::rpc::header_id() != "inform") {
        CPE_LOG(kLog, 1, "ID value is error in inform response\n");
        CPE_LOG(kLog, 1, "process inform response failed\n");
        return -1;
    }
    have_soap_head = 0;
    cwmp::rpc::set_header_id("");
    // MaxEnvelopes is searched down the chain of first children, stopping at a nameless node.
    for (x::Node* n = method != nullptr ? mxmlGetFirstChild(method) : nullptr; n != nullptr;
         n = mxmlGetFirstChild(n)) {
        const char* name = x::name(n);
        if (name == nullptr) break;
        if (std::strcmp(name, "MaxEnvelopes") == 0) {
            const std::string_view text = x::text(n);
            if (text.empty()) {
                CPE_LOG(kLog, 1, "No maxenvelopes in informresponse.\n");
                CPE_LOG(kLog, 1, "process inform response failed\n");
                return -1;
            }
            ACS_MAX_ENVELOPES = cwmp::text::to_int(text);
            break;
        }
    }
    // A missing, zero or negative MaxEnvelopes becomes 1.
    if (ACS_MAX_ENVELOPES <= 0) ACS_MAX_ENVELOPES = 1;
    inform_retry = 0;
    inform_flag = 1;
    (void)modify_event_list();
    CPE_LOG(kLog, 4, "Invoke modify_event_list successful.\n");
    (void)flush_changed_param_list();
    CPE_LOG(kLog, 4, "Invoke flush_changed_param_list successful.\n");
    return 0;
}

namespace cwmp::rpc {
void register_inform_methods() {
    (void)register_method("InformResponse", [](x::Node* m) { return process_inform_resp(m); });
    set_inform_response_followup(clear_factory_reset_flag);
}
}  // namespace cwmp::rpc
