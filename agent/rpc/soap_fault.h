// CWMP faults: the codes with their wire numbers, the table of their texts
// and the builders of fault responses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/xml.h"

namespace cwmp::rpc::fault {

// The CWMP fault codes the agent answers with, by wire number.
enum Code : std::int32_t {
    MethodNotSupported = 9000,
    RequestDenied = 9001,
    InternalError = 9002,
    InvalidArguments = 9003,
    ResourcesExceeded = 9004,
    InvalidParameterName = 9005,
    InvalidParameterType = 9006,
    InvalidParameterValue = 9007,
    NonWritableParameter = 9008,
    NotificationRejected = 9009,
    DownloadFailure = 9010,
    UploadFailure = 9011,
    TransferAuthFailure = 9012,
    UnsupportedTransferProtocol = 9013,
    UnknownMethodInEnvelope = 9800,
    TooManyEnvelopes = 9801,
    StringTooLong = 9802,
    InvalidTimeZone = 9803,
};

struct Entry {
    Code code;
    std::string_view text;
};

// Longest text the table holds plus its NUL (the size of a fault-text field).
inline constexpr std::size_t kTextSize = 260;

}  // namespace cwmp::rpc::fault

// The 18 faults in wire order: 9000..9013 at entries 0..13, 9800..9803 at 14..17.
extern const std::array<cwmp::rpc::fault::Entry, 18> faultstruct;

// Index of code in faultstruct, or -1.
[[nodiscard]] int fault_search(int code);
// The code's table text into out (cut to out.size() - 1, NUL-terminated;
// callers give at least 260 bytes); 0, or -1 for a code the table lacks.
[[nodiscard]] int get_fault_string(int code, std::span<char> out);

// SOAP-ENV:Fault (faultcode "Client", faultstring "CWMP fault", detail)
// below body; returns detail.
[[nodiscard]] cwmp::xml::Node* gen_soap_fault(cwmp::xml::Node* body);
// cwmp:Fault with FaultCode and FaultString below parent; returns cwmp:Fault,
// nullptr for a code the table lacks. For 9000 the text is the method name
// (cut to 50 characters; nullptr: nothing), a blank and the table text.
[[nodiscard]] cwmp::xml::Node* gen_cwmp_fault(cwmp::xml::Node* parent, int code,
                                              const char* method_name);
// The complete fault response to one ACS request below root (normally
// xmlroot); returns its cwmp:Fault or nullptr.
[[nodiscard]] cwmp::xml::Node* gen_method_fault(cwmp::xml::Node* root, const char* method_name,
                                                int code);
