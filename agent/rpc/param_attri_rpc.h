// GetParameterAttributes and SetParameterAttributes: the two methods that
// read and set a parameter's notification and access list (kept in the
// attribute store, datamodel/param_attri.h).
#pragma once

#include <cstdint>
#include <vector>

#include "base/xml.h"
#include "datamodel/TRF_param.h"  // tree_lock

// One SetParameterAttributesStruct of a request, checked.
struct TR_set_para_attr_struct {
    char name[260]{};  // full name or partial path (ends with ".")
    std::int32_t noti_change = 0;
    std::int32_t noti = 0;  // 0 to 2
    std::int32_t access_list_change = 0;
    char access_list[68]{};
};

// The two attribute methods. Called by the dispatch with the method element
// while it holds tree_lock; they build their answer (or a CWMP fault) below
// xmlroot. 0, or -1 when not even a fault could be built.
[[nodiscard]] int process_get_para_attr(cwmp::xml::Node* method) REQUIRES(tree_lock);
[[nodiscard]] int process_set_para_attr(cwmp::xml::Node* method) REQUIRES(tree_lock);

namespace cwmp::rpc {

// A SetParameterAttributes request read and checked against the trees
// (callers hold tree_lock): its structs, or the CWMP fault code of the first
// struct that is refused (9003 malformed, 9005 unknown name, 9009 a
// parameter whose notification cannot change). No ParameterList, or no
// struct in it, gives no structs and no fault.
struct SetAttrRequest {
    std::vector<TR_set_para_attr_struct> structs;
    int fault = 0;
};
SetAttrRequest read_set_attr_request(cwmp::xml::Node* method) REQUIRES(tree_lock);

// Installs the two attribute methods in the dispatch (start-up).
void register_attri_methods();

}  // namespace cwmp::rpc
