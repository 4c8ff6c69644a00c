// The path of a message received from the ACS: parse (filter included), SOAP
// header, dispatch, answer serialised and dropped, message dropped. The
// received document is also written by both writers, which must agree.
//
// Half of the methods get a handler that echoes the request into its answer
// (element names into attributes, texts into texts and through the time
// conversions); the others are answered with fault 9000, as unknown names
// are. Every answer must read back through the parser, and tree_lock must be
// free after each message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/xml.h"
#include "datamodel/TRF_param.h"
#include "rpc/soap_fault.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/logger.h"

namespace {

namespace x = cwmp::xml;

constexpr const char* kEchoed[] = {
    "InformResponse",     "SetParameterValues",     "GetParameterValues", "Reboot",
    "GetParameterNames",  "SetParameterAttributes", "AddObject",          "TransferCompleteResponse",
};

// Bounds the answer of a huge request; the walk itself stays linear.
constexpr int kMaxEchoed = 2000;

int echo(x::Node* method) {
    const char* element = x::name(method);
    const std::string_view name(element);
    const std::string_view bare = name.substr(name.find(':') + 1);
    if (bare == "InformResponse" || bare == "TransferCompleteResponse") {
        // Responses are accepted without an answer; fail some to take that path.
        return x::find_element(method, method, "Fail", nullptr, nullptr, true) != nullptr ? -1 : 0;
    }
    x::Node* answer = gen_soap_frame(std::string(bare) + "Response");
    if (answer == nullptr) return -1;
    x::Node* list = x::new_element(answer, "ParameterList");
    if (list == nullptr) return -1;
    int n = 0;
    for (x::Node* e = x::find_element(method, method, nullptr, nullptr, nullptr, true);
         e != nullptr && n < kMaxEchoed; e = x::find_element(e, method, nullptr, nullptr, nullptr, true), ++n) {
        const char* nm = x::name(e);
        if (nm[0] == '!' || nm[0] == '?') continue;  // comment, CDATA: raw bytes, not a name
        x::Node* item = x::new_text_element(list, "Value", x::text(e));
        if (item == nullptr) return -1;
        x::set_attr(item, "name", nm);
        if (const char* type = x::get_attr(e, "type")) x::set_attr(item, "xsi:type", type);
        // Years before 1000 are written with fewer than four digits, which
        // the reading side does not take back.
        constexpr std::int64_t kYear1000 = -30610224000;
        const std::int64_t secs = strtimetosec(x::text(e));
        if (secs != -1 && secs >= kYear1000) {
            const auto t = cwmp::rpc::time_text(secs);
            if (!t || strtimetosec(*t) != secs) std::abort();  // the two conversions disagree
        }
    }
    cwmp::rpc::set_array_type(list, "cwmp:ParameterValueStruct", static_cast<std::size_t>(n));
    return 0;
}

bool setup() {
    def_level = 0;  // no log output while fuzzing
    for (const char* m : kEchoed) (void)cwmp::rpc::register_method(m, echo);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setup();
    (void)ready;

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The direct writer and the library's agree on any parsed document.
    if (const auto doc = x::parse(std::string(text.substr(0, text.find('\0'))), x::Content::Opaque)) {
        for (x::Node* e = mxmlGetFirstChild(doc->top.get()); e != nullptr; e = mxmlGetNextSibling(e)) {
            if (x::is_element(e) && x::element_to_string(e) != x::library_element_to_string(e)) std::abort();
        }
    }
    if (get_head_method(text) == 0) {
        for (const cwmp::rpc::Envelope& slot : envelope_table.p) {
            if (slot.head == nullptr && slot.method == nullptr) break;
            if (gen_xml_header() == nullptr) break;
            process_soap_head(slot.head);
            (void)process_method(slot.method);
            if (cwmp::rpc::xmlroot_has_envelope()) {
                const auto wire = cwmp::rpc::serialise_xmlroot();
                if (!wire || !x::parse(*wire, x::Content::Opaque)) std::abort();
            }
            cwmp::rpc::drop_xmlroot();
        }
    }
    cwmp::rpc::drop_xmltop();
    cpe_env_num = 0;

    if (!tree_lock.try_lock()) std::abort();
    tree_lock.unlock();
    return 0;
}
