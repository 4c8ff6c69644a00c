/*
 * Builds the CWMP fault answers and looks up fault texts. The texts sit in faultstruct, and
 * fault_search turns a code into its index by arithmetic alone, so the table's order must follow
 * the wire numbers. gen_method_fault chains the builders: envelope, SOAP header, body,
 * SOAP-ENV:Fault with its detail, then cwmp:Fault inside that detail. Each builder returns nullptr
 * when it fails, and the chain then stops and returns nullptr.
 */
#include "rpc/soap_fault.h"

#include <cstring>
#include <string>

#include "base/text.h"
#include "rpc/soapgen.h"
#include "runtime/logger.h"

namespace fault = cwmp::rpc::fault;

// Entry order matters: fault_search does not read the code field but computes the index, so
// inserting or reordering an entry here shifts every text after it.
const std::array<fault::Entry, 18> faultstruct{{
    {fault::MethodNotSupported, "Method not supported"},
    {fault::RequestDenied, "Request denied"},
    {fault::InternalError, "Internal error"},
    {fault::InvalidArguments, "Invalid arguments"},
    {fault::ResourcesExceeded, "Resources exceeded"},
    {fault::InvalidParameterName, "Invalid parameter name"},
    {fault::InvalidParameterType, "Invalid parameter type"},
    {fault::InvalidParameterValue, "Invalid parameter value"},
    {fault::NonWritableParameter, "Attempt to set non_writable parameter"},
    {fault::NotificationRejected, "notification request rejected"},
    {fault::DownloadFailure, "Download failure"},
    {fault::UploadFailure, "Upload failure"},
    {fault::TransferAuthFailure, "File Transfer server authentication failure"},
    {fault::UnsupportedTransferProtocol, "Unsupported protocol for file transfer"},
    {fault::UnknownMethodInEnvelope, "Unknow method in envelop"},
    {fault::TooManyEnvelopes, "Too many envelopes"},
    {fault::StringTooLong, "String too long"},
    {fault::InvalidTimeZone, "Not a valid time zone value"},
}};

namespace {

constexpr cwmp::LogSite kLog{8, "soap_fault.c"};

// The method name of a 9000 text is cut so that name, blank and table text
// fit the 72-byte field the ACS has always seen.
constexpr std::size_t kFaultMethodMax = 50;

}  // namespace

int fault_search(int code) {
    // The 98xx codes follow the 14 entries for 9000..9013: 9800 - 9786 = 14 and 9803 - 9786 = 17,
    // the last index.
    if (code >= 9800 && code <= 9803) return code - 9786;
    // Direct offset, for example 9005 maps to index 5, "Invalid parameter name".
    if (code >= 9000 && code <= 9013) return code - 9000;
    CPE_LOG(kLog, 4, "Not find the value you want\n");
    return -1;
}

int get_fault_string(int code, std::span<char> out) {
    const int i = fault_search(code);
    if (i < 0) return -1;
    // i is non-negative here, so the cast cannot wrap.
    cwmp::text::copy(out, faultstruct[static_cast<std::size_t>(i)].text);
    return 0;
}

cwmp::xml::Node* gen_soap_fault(cwmp::xml::Node* body) {
    // A null body skips building and takes the same failure path as a failed element.
    cwmp::xml::Node* f = body != nullptr ? cwmp::xml::new_element(body, "SOAP-ENV:Fault") : nullptr;
    if (f == nullptr || cwmp::xml::new_text_element(f, "faultcode", "Client") == nullptr ||
        cwmp::xml::new_text_element(f, "faultstring", "CWMP fault") == nullptr) {
        CPE_LOG(kLog, 1, "Gen soap fault node failed\n");
        return nullptr;
    }
    cwmp::xml::Node* detail = cwmp::xml::new_element(f, "detail");
    if (detail == nullptr) {
        CPE_LOG(kLog, 1, "Gen soap fault detail failed\n");
        return nullptr;
    }
    return detail;
}

cwmp::xml::Node* gen_cwmp_fault(cwmp::xml::Node* parent, int code, const char* method_name) {
    const int i = fault_search(code);
    if (i < 0) {
        CPE_LOG(kLog, 4, "Can't find your fault code value\n");
        return nullptr;
    }
    const std::string_view table_text = faultstruct[static_cast<std::size_t>(i)].text;
    std::string text;
    // Only 9000 carries the method name: a method "Download" gives "Download Method not
    // supported", and a longer name is cut to 50 characters first.
    if (code == fault::MethodNotSupported) {
        if (method_name != nullptr) text = cwmp::rpc::cut_utf8(method_name, kFaultMethodMax);
        text += ' ';
    }
    text += table_text;

    cwmp::xml::Node* f = parent != nullptr ? cwmp::xml::new_element(parent, "cwmp:Fault") : nullptr;
    if (f == nullptr || cwmp::xml::new_text_element(f, "FaultCode", std::to_string(code)) == nullptr ||
        cwmp::xml::new_text_element(f, "FaultString", text) == nullptr) {
        CPE_LOG(kLog, 1, "Gen cwmp fault node failed\n");
        return nullptr;
    }
    return f;
}

cwmp::xml::Node* gen_method_fault(cwmp::xml::Node* root, const char* method_name, int code) {
    cwmp::xml::Node* env = gen_env(root);
    if (env == nullptr) return nullptr;
    if (gen_soap_header(env) == nullptr) return nullptr;
    cwmp::xml::Node* body = gen_soap_body(env);
    if (body == nullptr) return nullptr;
    cwmp::xml::Node* detail = gen_soap_fault(body);
    if (detail == nullptr) return nullptr;
    // A code outside the table still returns nullptr here, after the envelope, body and SOAP fault
    // are already in place below root.
    return gen_cwmp_fault(detail, code, method_name);
}
