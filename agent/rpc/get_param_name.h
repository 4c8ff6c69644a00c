// GetParameterNames: the names of the data model with their Writable flags,
// from the tree alone (no device call).
#pragma once

#include <cstddef>
#include <string>

#include "base/xml.h"
#include "datamodel/TRF_param.h"  // tree_lock

struct TR_obj;

// Answers GetParameterNames below xmlroot (its response or a fault 9002,
// 9003 or 9005); 0, or -1 when neither could be built. Callers hold
// tree_lock.
[[nodiscard]] int process_getparamname(cwmp::xml::Node* method) REQUIRES(tree_lock);

namespace cwmp::rpc {

// The ParameterList being filled and the number of entries in it.
struct NameList {
    cwmp::xml::Node* list = nullptr;
    std::size_t count = 0;
    // The entries in wire form, hung below `list` once complete: a whole
    // tree's names are written as text, not built as nodes.
    std::string wire;
};

}  // namespace cwmp::rpc

// The entries of the subtree that starts at `obj` and its following
// siblings, under `prefix`: each object of a level with its parameters, then
// the levels below, the later siblings' first; templates never. 0, or 9002
// when an entry could not be added.
[[nodiscard]] int get_param_obj_path(TR_obj* obj, const std::string& prefix, cwmp::rpc::NameList& out);
