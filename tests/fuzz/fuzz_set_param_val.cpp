// SetParameterValues arguments: each input is the content of a SOAP Body
// (normally a cwmp:SetParameterValues element), put into a fixed envelope and
// taken through parse, dispatch and the handler: reading ParameterList and
// its arrayType, ParameterValueStruct, Name, Value and its xsi:type, and the
// ParameterKey; then the checks and conversions of every entry. The tree is a
// small one with a parameter of each type; no plug-in is loaded, so a
// request that passes every check fails at the device with 9002.
//
// Checks beyond the sanitizers: the handler answers (or refuses the request
// as unreadable), the answer parses back and is either the response or a
// 9003 fault (9000 for another method), and tree_lock is free afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/xml.h"
#include "datamodel/TRF_param.h"
#include "rpc/set_param_val.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/logger.h"

namespace {

namespace x = cwmp::xml;

constexpr const char* kTree = R"(<!--Param.xml fuzz tree-->
<?xml version="1.0" encoding="UTF-8"?>
<TR069><slots><lib name="/lib/libnarv.so"/><paramkey name="pk"/></slots><model>
<obj name="InternetGatewayDevice" rw="0">
  <param name="S" type="s" rw="2" dev_func="s"/>
  <param name="I" type="i" rw="2" dev_func="i"/>
  <param name="U" type="u" rw="2" dev_func="u"/>
  <param name="B" type="b" rw="2" dev_func="b"/>
  <param name="D" type="d" rw="2" dev_func="d"/>
  <param name="X" type="B" rw="2" dev_func="x"/>
  <param name="R" type="s" rw="0" dev_func="r"/>
  <obj name="Table" rw="1" max="4" obj_dev_func="t">
    <obj name="0" rw="0"><param name="V" type="s" rw="2" dev_func="v"/></obj>
  </obj>
</obj>
</model></TR069>
)";

constexpr std::string_view kHead =
    "<soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
    "<soap-env:Header><cwmp:ID soap-env:mustUnderstand=\"1\">fuzz</cwmp:ID></soap-env:Header><soap-env:Body>";
constexpr std::string_view kTail = "</soap-env:Body></soap-env:Envelope>";

bool setup() {
    def_level = 0;  // no log output while fuzzing
    cwmp::datamodel::LoadOptions options;
    options.walk_instances = false;
    options.attributes = cwmp::datamodel::AttrUse::Skip;
    if (!cwmp::datamodel::load_definition_text(cwmp::datamodel::kPassTr098, kTree, options)) std::abort();
    (void)cwmp::rpc::register_method("SetParameterValues", process_set_param_val);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setup();
    (void)ready;

    std::string message(kHead);
    message.append(reinterpret_cast<const char*>(data), size);
    message += kTail;
    if (get_head_method(message) == 0 && envelope_table.p[0].method != nullptr) {
        if (gen_xml_header() == nullptr) std::abort();
        process_soap_head(envelope_table.p[0].head);
        const char* method = x::name(envelope_table.p[0].method);
        const bool spv = method != nullptr && std::string_view(method).ends_with(":SetParameterValues");
        if (process_method(envelope_table.p[0].method) == 0) {
            const auto wire = cwmp::rpc::serialise_xmlroot();
            if (!wire || !x::parse(*wire, x::Content::Opaque)) std::abort();
            const bool response = wire->find("<cwmp:SetParameterValuesResponse>") != std::string::npos;
            auto has_code = [&wire](const char* code) {
                return wire->find("<FaultCode>" + std::string(code) + "</FaultCode>") != std::string::npos;
            };
            // 9007 and 9002 alone come from the ParameterKey: too long, or
            // no device to read the old one from.
            const bool fault = spv ? has_code("9003") || has_code("9007") || has_code("9002") : has_code("9000");
            if (response == fault || (response && !spv)) std::abort();
        } else if (!spv) {
            std::abort();  // only an unreadable SetParameterValues goes unanswered
        }
        cwmp::rpc::drop_xmlroot();
    }
    cwmp::rpc::drop_xmltop();
    cpe_env_num = 0;

    if (!tree_lock.try_lock()) std::abort();
    tree_lock.unlock();
    return 0;
}
