// The parameter trees built from the two definition files: object and
// parameter nodes, the loader, path lookup and the multi-instance objects.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

struct TR_obj;

// One parameter of an object. Owned by its object's parameter list.
struct TR_param {
    char name[256]{};      // last path element, at most 255 characters
    char type = '\0';      // 's' 'i' 'u' 'b' 'd' 'B'
    std::int32_t rw = 0;   // 0 read-only, 1 or more writable
    std::int32_t noti = 0; // 0 off, 1 passive, 2 active
    std::int32_t noti_rw = 0;  // 1: the ACS may change the notification
    std::int32_t noti_def = 0; // the notification the definition file gives
    char dev_func[150]{};  // device function that reads and writes the value
    char access_list[66]{};
    std::unique_ptr<TR_param> next;
    TR_obj* parent = nullptr;

    ~TR_param();  // frees the rest of the list without recursing along it
};

// One object: a fixed object, a template ("0") or an instance ("1", "2", ...).
// Owns its parameter list, its first child and its next sibling.
struct TR_obj {
    // Wide enough for the 47-character object names of the TR-181 file.
    char name[48]{};
    std::int32_t rw = 0;   // 1 or more: instances may be added; 2: read from the device at start-up
    std::int32_t max = 0;  // maximum number of instances
    std::array<std::int32_t, 4> locate{};  // instance numbers on the path, left-aligned
    std::unique_ptr<TR_param> first_param;
    TR_obj* parent = nullptr;
    std::unique_ptr<TR_obj> child;
    std::unique_ptr<TR_obj> next;
    char obj_dev_func[30]{};       // adds or deletes an instance
    char obj_instance_func[30]{};  // lists the existing instances

    ~TR_obj();  // frees children, parameters and following siblings
};

// Serialises every use of both parameter trees, and every call of a device
// function through them: the RPC dispatch (for the tree methods), the Inform
// while it reads values, the local notification thread for each message, the
// STUN client around val_changed. Taken before changed_param_name_list_lock
// and event_list_lock.
extern cwmp::Mutex tree_lock;

// The two trees: TR-098 (InternetGatewayDevice.) and TR-181 (Device.).
// They live for the process life; their nodes are read and changed under
// tree_lock (functions that walk them say REQUIRES(tree_lock)).
extern TR_obj& root;
extern TR_obj& root181;

namespace cwmp::datamodel {

// What param_search found: an object for a name ending with ".", a
// parameter otherwise; both null when nothing was found.
struct Found {
    TR_obj* obj = nullptr;
    TR_param* param = nullptr;
    explicit operator bool() const { return obj != nullptr || param != nullptr; }
};

}  // namespace cwmp::datamodel

// Loads param.xml and then param_tr181.xml (param_conf_path) into root and
// root181, reads the instances from the device and applies the attribute
// store; 0, or -1 after logging every fault it found.
[[nodiscard]] int init_object_tree() EXCLUDES(tree_lock);

// Frees an object, its children, its following siblings and all their
// parameters.
void tr_free_obj(std::unique_ptr<TR_obj> obj);

// Turns a parameter name ("InternetGatewayDevice.DeviceInfo.Manufacturer")
// or an object path ending with "." into its node. A null name gives root.
// Callers hold tree_lock.
[[nodiscard]] cwmp::datamodel::Found param_search(const char* name) REQUIRES(tree_lock);

// Adds instance `instance` under the multi-instance object `multi` as a copy
// of its template; 0 or -1 (duplicate number, no template, no memory: the
// tree is then unchanged).
[[nodiscard]] int add_object_tree(int instance, TR_obj* multi) REQUIRES(tree_lock);
// The copy step: `target` (a fresh node) becomes a copy of `source` under
// `parent`, with `number` placed in its locate when not 0.
[[nodiscard]] int add_sub_object(const TR_obj* source, TR_obj* target, TR_obj* parent, int number);
// Unlinks the instance from `multi` and frees it with everything below it;
// -1 when it is not an instance of `multi`.
[[nodiscard]] int del_object(TR_obj* multi, TR_obj* instance) REQUIRES(tree_lock);
// Start-up walk: asks the device for the instances of every object with
// rw 2 and adds them; -1 when any part failed (the walk still completes).
[[nodiscard]] int init_multi_obj(TR_obj* tree_root) REQUIRES(tree_lock);

namespace cwmp::datamodel {

inline constexpr int kPassTr098 = 0;
inline constexpr int kPassTr181 = 1;

// What happens to the attribute store while a definition file is loaded.
enum class AttrUse {
    Create,         // make sure attri.conf exists, then apply it (the agent)
    ApplyIfExists,  // apply attri.conf only when it exists; never write it
    Skip,
};

struct LoadOptions {
    bool walk_instances = true;  // needs a loaded plug-in
    AttrUse attributes = AttrUse::Create;
};

// One pass of init_object_tree: builds root (pass 0) or root181 (pass 1)
// from the file at `path`. Every fault is logged; false when any was found.
bool load_definition_file(int pass, const std::string& path, const LoadOptions& options) EXCLUDES(tree_lock);
// The same for the content of a file.
bool load_definition_text(int pass, const std::string& content, const LoadOptions& options)
    EXCLUDES(tree_lock);

// The text a definition file is parsed from: from the first "<!--Param.xml"
// up to and including the first "</TR069>" after it, with everything
// between a '>' and the next '<' dropped.
enum class FilterFault { None, NoMarker, NoEnd };
std::string filter_definition_text(std::string_view file, FilterFault& fault);

// Empties a tree root (children, siblings, parameters, fields).
void clear_tree(TR_obj& tree_root);

// The full path of an object, ending with "." ("InternetGatewayDevice.WANDevice.1.").
std::string object_path(const TR_obj& obj);

// New nodes; null when memory is exhausted.
std::unique_ptr<TR_obj> new_obj_node();
std::unique_ptr<TR_param> new_param_node();

// Test hook: the number of node allocations that still succeed (-1: no limit).
void set_node_allocation_limit(long limit);

}  // namespace cwmp::datamodel
