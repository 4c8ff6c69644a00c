// The answer a parameter method builds below xmlroot: started as its
// response envelope and, when the request fails part way, replaced by a
// CWMP fault.
#pragma once

#include <string_view>

#include "base/xml.h"

namespace cwmp::rpc {

struct Answer {
    cwmp::xml::Node* envelope = nullptr;
    cwmp::xml::Node* method = nullptr;  // the response element to fill
    explicit operator bool() const { return method != nullptr; }
};

// Envelope, SOAP header, body and the element "cwmp:<response_name>" below
// xmlroot; empty (nothing usable) when Mini-XML could not allocate.
Answer begin_answer(std::string_view response_name);

// Deletes whatever was built of `answer` and answers the request with the
// fault `code` for `method_name` instead: the new cwmp:Fault, or nullptr
// when it could not be built.
cwmp::xml::Node* answer_fault(Answer& answer, const char* method_name, int code);

// Appends `name` holding the decimal `value` below parent; false when
// Mini-XML could not allocate.
bool add_number(cwmp::xml::Node* parent, const char* name, long long value);

}  // namespace cwmp::rpc
