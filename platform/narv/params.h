// The parameter, instance-list and add/delete functions of the router, by
// their index in the generated table. Every entry point catches everything:
// nothing is thrown across the plug-in boundary.
#pragma once

#include <span>
#include <string_view>

#include "spec.h"

namespace cwmp::narv {

// int f(int op, void* value, int* locate): op 0 reads into value (a 256-byte
// text buffer or one int32), op 1 writes (a NUL-terminated text or one
// int32). 0 done, 1 reboot needed, 2 diagnostics to run, 3 bootstrap needed,
// -2 value refused, -1 failure.
int param_call(int index, int op, void* value, int* locate) noexcept;

// int f(int* array, int* locate): the instance numbers the router holds,
// ascending, at most the object's max of them.
int inst_call(int index, int* array, int* locate) noexcept;

// int f(int op, int* instance, int* locate): op 0 adds (the lowest free
// number goes to *instance), op 1 deletes instance *instance.
int obj_call(int index, int op, int* instance, int* locate) noexcept;

// The same, for a spec of their own (the generic functions of an imported
// model); entries holds the instance entries spec.tmpl_start/count index.
int param_call_spec(const ParamSpec& spec, int op, void* value, int* locate) noexcept;
int inst_call_spec(const ObjSpec& spec, int* array, int* locate) noexcept;
int obj_call_spec(const ObjSpec& spec, std::span<const TemplateEntry> entries, int op, int* instance,
                  int* locate) noexcept;

// The parameter a configuration file line may set: a writable, not secret
// parameter kept in the state whose key pattern matches key; else nullptr.
const ParamSpec* config_param(std::string_view key);

}  // namespace cwmp::narv
