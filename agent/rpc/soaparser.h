// SOAP messages from the ACS: making the received text parseable, parsing it,
// finding the SOAP header and the method element, reading the CWMP header,
// and dispatching the method to its handler.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/xml.h"

namespace cwmp::rpc {

// One envelope of a received message: its SOAP header and its method
// element (either may be absent).
struct Envelope {
    cwmp::xml::Node* head = nullptr;
    cwmp::xml::Node* method = nullptr;
};

// The envelopes of the received message in order. A slot whose two elements
// are both absent ends the table; the last slot always does.
struct EnvelopeTable {
    std::array<Envelope, 2> p{};
};

}  // namespace cwmp::rpc

// The parsed received message (owned by its throw-away top node); the
// elements of envelope_table point into it. Handler thread.
extern cwmp::xml::Tree xmltop;
extern cwmp::rpc::EnvelopeTable envelope_table;

// HoldRequests of the last ACS message (0 when absent). Handler thread.
extern std::int16_t hold_req_val;
// Answers put into the current outgoing document; the session handler resets
// it and compares it with the ACS's MaxEnvelopes. Handler thread.
extern int cpe_env_num;

// Parses the received message (HTTP header in front allowed) into xmltop and
// fills envelope_table. -1 for a text without '<' or a text the parser
// rejects; 0 otherwise, also when no envelope or method element was found.
[[nodiscard]] int get_head_method(std::string_view text);
// The white-space filter applied before parsing: keeps the text from the
// first '<' through the last '>', and removes each run between a '>' and the
// next '<' that consists of white space only (any other run is kept whole).
// 0, or -1 when no memory was available.
[[nodiscard]] int filter(std::string& text);
// Resets the CWMP header state (have_soap_head, header_id_val,
// hold_req_val) and fills it from the SOAP header element, if any.
void process_soap_head(cwmp::xml::Node* header);
// Dispatches one method element to its handler; 0 when an answer (a CWMP
// fault included) was built or an ACS response accepted, -1 otherwise.
[[nodiscard]] int process_method(cwmp::xml::Node* method);

namespace cwmp::rpc {

// A method handler: given the method element, builds its answer under
// xmlroot (or accepts the ACS's response); 0 on success, -1 when nothing
// could be answered.
using MethodHandler = std::function<int(cwmp::xml::Node* method)>;

// Installs the handler of one method of the dispatch table (an empty handler
// removes it; the method is then answered with fault 9000 like an unknown
// one). The table fixes the names, which of them run under tree_lock and
// which count in cpe_env_num; false for a name it does not hold. Called at
// start-up, before the first session.
bool register_method(std::string_view name, MethodHandler handler);

// The step that follows an accepted InformResponse: read the factory-reset
// flag from the store and, when it is 1, clear it
// (write_fr_conf(fr_conf_path, 0)). Its outcome does not change the dispatch result. Installed at start-up
// by the module that owns the factory-reset flag; nothing runs until then.
void set_inform_response_followup(std::function<void()> step);

// Deletes xmltop and clears envelope_table, whose elements die with it.
void drop_xmltop();

}  // namespace cwmp::rpc
