/*
 * Answers Reboot and FactoryReset by recording what the later task needs and queuing that task,
 * then replying with an empty response; no device work happens during the session. Reboot answers
 * any failure with a 9002 fault, while FactoryReset gives up with -1 and no answer at all.
 */
#include "rpc/factory_reset.h"

#include <cstring>

#include "base/text.h"
#include "rpc/soap_fault.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/agent_conf.h"
#include "runtime/logger.h"
#include "state/cpe_task_list.h"

namespace {

constexpr cwmp::LogSite kLog{8, "factory_reset.c"};

namespace x = cwmp::xml;

// The CommandKey element: first children down from the method element.
x::Node* command_key_element(x::Node* method) {
    // Descends only through first children and stops at the first node without a name, such as
    // text, so a CommandKey placed after a sibling element is not found.
    for (x::Node* n = method != nullptr ? mxmlGetFirstChild(method) : nullptr; n != nullptr;
         n = mxmlGetFirstChild(n)) {
        const char* name = x::name(n);
        if (name == nullptr) return nullptr;
        if (std::strcmp(name, "CommandKey") == 0) return n;
    }
    return nullptr;
}

// Keeps the key with the pending flag; the session after the restart reports
// them (the store holds both across the reboot).
bool record_pending_reboot(std::string_view key) {
    // Read-modify-write of the whole record keeps its other fields as they were stored.
    agent_conf_record conf{};
    if (get_agent_conf(&conf) != 0) return false;
    cwmp::text::copy(conf.reboot_cmd_key, key);
    conf.flag_reboot = 1;
    return set_agent_conf(&conf) == 0;
}

int reboot_fault() {
    return gen_method_fault(xmlroot.get(), "Reboot", cwmp::rpc::fault::InternalError) != nullptr ? 0 : -1;
}

}  // namespace

int process_reboot(x::Node* method) {
    x::Node* key_el = command_key_element(method);
    if (key_el == nullptr) {
        CPE_LOG(kLog, 1, "Reboot request without CommandKey\n");
        return reboot_fault();
    }
    // Keys longer than kCommandKeyChars are cut to that many characters before being stored.
    const std::string_view key = cwmp::text::first_chars(x::text(key_el), cwmp::text::kCommandKeyChars);
    // The key and flag are stored before the task is queued, so a reboot is only queued once its
    // key is recorded.
    if (!record_pending_reboot(key)) {
        CPE_LOG(kLog, 1, "Can't keep the reboot command key in the agent configuration\n");
        return reboot_fault();
    }
    if (add_task_list("dev_reboot") != 0) {
        CPE_LOG(kLog, 1, "Add task list failed, dev_reboot\n");
        return reboot_fault();
    }
    return gen_soap_frame("RebootResponse") != nullptr ? 0 : -1;
}

int process_factoryreset(x::Node*) {
    if (add_task_list("factory_reset") != 0) {
        CPE_LOG(kLog, 1, "Add task list failed, factory_reset\n");
        return -1;
    }
    if (gen_soap_frame("FactoryResetResponse") == nullptr) return -1;
    CPE_LOG(kLog, 4, "Generate response success\n");
    return 0;
}

namespace cwmp::rpc {
void register_reboot_methods() {
    (void)register_method("Reboot", [](x::Node* m) { return process_reboot(m); });
    (void)register_method("FactoryReset", [](x::Node* m) { return process_factoryreset(m); });
}
}  // namespace cwmp::rpc
