/*
 * Builds the response skeletons that the parameter methods fill below the shared xmlroot document,
 * and discards them again when a request fails.
 */
#include "rpc/answer.h"

#include <string>

#include "rpc/soap_fault.h"
#include "rpc/soapgen.h"

namespace cwmp::rpc {

Answer begin_answer(std::string_view response_name) {
    Answer a;
    a.envelope = gen_env(xmlroot.get());
    if (a.envelope == nullptr) return a;
    if (gen_soap_header(a.envelope) == nullptr) return a;
    cwmp::xml::Node* body = gen_soap_body(a.envelope);
    if (body == nullptr) return a;
    a.method = gen_method_name(response_name, body);
    return a;
}

cwmp::xml::Node* answer_fault(Answer& answer, const char* method_name, int code) {
    // The partly built response is deleted before the fault is generated, so xmlroot holds only
    // the fault; resetting answer leaves it empty and false.
    if (answer.envelope != nullptr) mxmlDelete(answer.envelope);
    answer = {};
    return gen_method_fault(xmlroot.get(), method_name, code);
}

bool add_number(cwmp::xml::Node* parent, const char* name, long long value) {
    return cwmp::xml::new_text_element(parent, name, std::to_string(value)) != nullptr;
}

}  // namespace cwmp::rpc
