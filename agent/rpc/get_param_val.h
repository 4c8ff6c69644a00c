// GetParameterValues: the values of full names, of partial paths (an
// object's parameters and its whole subtree) and of the whole TR-098 tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/xml.h"
#include "datamodel/TRF_param.h"  // tree_lock

struct TR_obj;
struct TR_param;

// Answers GetParameterValues below xmlroot (its response or a fault 9002 or
// 9005); 0, or -1 when neither could be built. Callers hold tree_lock.
[[nodiscard]] int process_get_param_val(cwmp::xml::Node* method) REQUIRES(tree_lock);

namespace cwmp::rpc {

// The ParameterList being filled and the number of entries in it.
struct ValueList {
    cwmp::xml::Node* list = nullptr;
    std::size_t count = 0;
    // The entries in wire form, hung below `list` once complete: thousands
    // of values are written as text, not built as nodes.
    std::string wire;
};

}  // namespace cwmp::rpc

// The entries of one requested name (full name or partial path ending with
// "."); 0, or the fault code that ends the request (9002, 9005).
[[nodiscard]] int gen_param_node(cwmp::rpc::ValueList& out, std::string_view name) REQUIRES(tree_lock);
// The entries of the subtree that starts at `obj` and its following
// siblings, whose paths begin with `prefix`: all parameters of one level,
// then the levels below, the later siblings' first. 0, or 9002.
[[nodiscard]] int get_partialpath_value(cwmp::rpc::ValueList& out, TR_obj* obj, const std::string& prefix);
// One entry: `entry_name` and the value read from `param`'s device
// function; 0, or 9002 when it cannot be read.
[[nodiscard]] int gen_param_struct(cwmp::rpc::ValueList& out, std::string_view entry_name, const TR_param& param);
