// SetParameterAttributes argument parsing: a received message through the
// SOAP parse, then every SetParameterAttributesStruct read and checked
// against a small tree. What is accepted must hold together: known names,
// notifications 0 to 2, access lists and names that fit their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/param_attri.h"
#include "rpc/param_attri_rpc.h"
#include "rpc/soaparser.h"
#include "runtime/logger.h"

namespace {

// Parameters whose notification can and cannot change, a multi-instance
// object with a template and instances, both trees.
constexpr const char* kTree = R"(<!--Param.xml-->
<?xml version="1.0"?>
<TR069><slots><lib name="/lib/libnarv.so"/></slots><model>
<obj name="InternetGatewayDevice" rw="0">
<param name="DeviceSummary" type="string" rw="0" dev_func="f" noti="0" noti_rw="1"/>
<obj name="DeviceInfo" rw="0">
<param name="Manufacturer" type="string" rw="0" dev_func="f" noti="2" noti_rw="0"/>
<param name="ProvisioningCode" type="string" rw="2" dev_func="f" noti="0" noti_rw="1"/>
</obj>
<obj name="Forwarding" rw="1" max="8" obj_dev_func="o">
<obj name="0" rw="0"><param name="Enable" type="boolean" rw="2" dev_func="f" noti="0" noti_rw="1"/></obj>
<obj name="1" rw="0"><param name="Enable" type="boolean" rw="2" dev_func="f" noti="1" noti_rw="1"/></obj>
<obj name="12" rw="0"><param name="Enable" type="boolean" rw="2" dev_func="f" noti="0" noti_rw="1"/></obj>
</obj>
</obj>
</model></TR069>
)";

bool setup() {
    def_level = 0;  // no log output while fuzzing
    cwmp::datamodel::LoadOptions options;
    options.walk_instances = false;
    options.attributes = cwmp::datamodel::AttrUse::Skip;
    if (!cwmp::datamodel::load_definition_text(cwmp::datamodel::kPassTr098, kTree, options)) std::abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setup();
    (void)ready;

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (get_head_method(text) == 0 && envelope_table.p[0].method != nullptr) {
        std::lock_guard lk(tree_lock);
        const cwmp::rpc::SetAttrRequest r = cwmp::rpc::read_set_attr_request(envelope_table.p[0].method);
        if (r.fault != 0 && !r.structs.empty()) std::abort();
        if (r.fault != 0 && r.fault != 9003 && r.fault != 9005 && r.fault != 9009) std::abort();
        for (const TR_set_para_attr_struct& s : r.structs) {
            const std::string_view name = cwmp::text::view(s.name);
            if (name.empty() || name.size() > cwmp::datamodel::kMaxAttrName) std::abort();
            if (!param_search(std::string(name).c_str())) std::abort();
            if (s.noti_change != 0 && s.noti_change != 1) std::abort();
            if (s.access_list_change != 0 && s.access_list_change != 1) std::abort();
            if (s.noti < 0 || s.noti > 2) std::abort();
            if (cwmp::text::view(s.access_list).size() > cwmp::datamodel::kMaxAccessList) std::abort();
        }
    }
    cwmp::rpc::drop_xmltop();
    return 0;
}
