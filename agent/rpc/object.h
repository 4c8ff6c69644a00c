// AddObject and DeleteObject: instances of multi-instance objects made and
// removed on the device first, then in the tree (and, for deletions, in the
// attribute store), each request whole or not at all. The ParameterKey is
// checked before anything changes. AddObject stores it after the addition
// and takes the instance back when that fails; a deletion cannot be undone,
// so DeleteObject stores the key first and puts the old one back when the
// device refuses the deletion. The start-up variants align the WAN
// connection instances with the router.
#pragma once

#include "base/xml.h"
#include "datamodel/TRF_param.h"  // tree_lock

// Answer AddObject / DeleteObject below xmlroot (the response or a fault
// 9001, 9002, 9004, 9005, 9007); 0, or -1 when no answer could be built or
// the attribute store could not be updated. Callers hold tree_lock.
[[nodiscard]] int process_addobj(cwmp::xml::Node* method) REQUIRES(tree_lock);
[[nodiscard]] int process_delobj(cwmp::xml::Node* method) REQUIRES(tree_lock);

// Start-up: add an instance of the object at `object_path` (nothing when it
// already has 8 instances or its max, or when the device gives no instance)
// and delete the instance at `instance_path`, without ParameterKey and
// answer. 0 when something was done, -1 otherwise (logged). Callers hold
// tree_lock or run before other threads exist.
int init_addobj(const char* object_path) REQUIRES(tree_lock);
int init_deleteobj(const char* instance_path) REQUIRES(tree_lock);
