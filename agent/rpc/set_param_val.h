// SetParameterValues, all or nothing: the ParameterKey and every entry are
// checked (name, type, writability, the value's conversion) and the current
// values read before anything is written; a request with a failing entry
// writes nothing and is answered with fault 9003 listing each failing entry.
// A device function that refuses a value while the writes run stops them,
// the values written before it are put back, and the answer is the same.
// The key is stored after the values and before the secrets, which cannot
// be read back and so come last; the work the writes ask for (reboot,
// diagnostics, bootstrap) is handed over only once the whole request applied.
#pragma once

#include <optional>
#include <vector>

#include "base/xml.h"
#include "datamodel/TRF_param.h"  // tree_lock
#include "rpc/param_value.h"

struct TR_param;

// Answers SetParameterValues below xmlroot; 0 when a response or a fault was
// built (a ParameterKey the device cannot take is fault 9007 alone), -1 when
// the request is unreadable (no arguments, a ParameterList without a usable
// arrayType or with more structs than it declares) or no answer could be
// built. Callers hold tree_lock.
[[nodiscard]] int process_set_param_val(cwmp::xml::Node* method) REQUIRES(tree_lock);

namespace cwmp::rpc {

// One ParameterValueStruct of the request and what became of it.
struct SetEntry {
    cwmp::xml::Node* name = nullptr;   // its Name element, if any
    cwmp::xml::Node* value = nullptr;  // its Value element, if any
    TR_param* param = nullptr;         // the parameter named
    int fault = 0;                     // 0, or the CWMP fault of this entry
    DeviceValue converted;             // the value in the device's form
    bool secret = false;               // a secret: written last, never read
    DeviceValue old;                   // the value before the request
    int result = -1;                   // the device's answer to the write (0 to 3)
};

struct SetRequest {
    std::vector<SetEntry> entries;
    cwmp::xml::Node* key = nullptr;  // the ParameterKey element, if any
};

// The structs and the ParameterKey element of a request, as sent; nullopt
// when the request is unreadable.
std::optional<SetRequest> read_set_arguments(cwmp::xml::Node* method);

}  // namespace cwmp::rpc

// Checks one entry and converts its value: sets param, converted and the
// first fault found (9005 name, 9006 type, 9008 not writable, 9007 value);
// returns that fault, 0 when the entry can be written. Callers hold
// tree_lock.
[[nodiscard]] int valid_param(cwmp::rpc::SetEntry& entry) REQUIRES(tree_lock);
