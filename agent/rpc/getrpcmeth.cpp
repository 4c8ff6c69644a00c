/*
 * Answers GetRPCMethods with the fixed kMethods list as a SOAP array of strings.
 */
#include "rpc/getrpcmeth.h"

#include <array>

#include "rpc/soapgen.h"
#include "runtime/logger.h"

namespace {

namespace x = cwmp::xml;

constexpr cwmp::LogSite kLog{8, "getrpcmeth.c"};

constexpr std::array<const char*, 13> kMethods = {
    "GetRPCMethods",          "SetParameterValues", "GetParameterValues", "GetParameterNames",
    "GetParameterAttributes", "SetParameterAttributes", "AddObject",     "DeleteObject",
    "Reboot",                 "Download",           "Upload",             "FactoryReset",
    "ScheduleInform",
};

}  // namespace

int process_getrpc(cwmp::xml::Node*) {
    x::Node* method = gen_soap_frame("GetRPCMethodsResponse");
    x::Node* list = method != nullptr ? x::new_element(method, "MethodList") : nullptr;
    bool ok = list != nullptr;
    if (ok) {
        // The arrayType count comes from the array size, so a method added to kMethods is counted
        // without further change.
        cwmp::rpc::set_array_type(list, "cwmp:string", kMethods.size());
        // Once one element fails, ok stays false and the rest are not added; the caller then gets
        // -1 with no fault built.
        for (const char* m : kMethods) ok = ok && x::new_text_element(list, "string", m) != nullptr;
    }
    if (!ok) {
        CPE_LOG(kLog, 1, "add RPC methodlist error\n");
        CPE_LOG(kLog, 1, "generate rpcmethods xml date failure\n");
        return -1;
    }
    return 0;
}
