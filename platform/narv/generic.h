// The generic device functions: a fixed pool of exports (narv_pool.inc,
// pool.cpp; only in libnarv_model.so, which an imported root installs as its
// /lib/libnarv.so) that serve an imported data model, described by
// CPE_ROOT/etc/narv/model, so that a model captured from another router
// needs no code of its own. Without that file the router serves its shipped
// model and the pool answers -1.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/root_path.h"
#include "model.h"

namespace cwmp::narv {

inline const std::string& model_path() { thread_local sys::RootPathCache p("/etc/narv/model"); return p.get(); }
inline std::string model_factory_path() { return cwmp::sys::root_path("/etc/narv/factory"); }

struct ImportedModel {
    bool present = false;                // the model file exists
    std::shared_ptr<const Model> model;  // null when absent or not a model
    std::string error;                   // why the file is not a model
};

// The model of this CPE_ROOT, read at the first call of a process (and
// again when CPE_ROOT changes); later edits of the file take effect at the
// next start.
ImportedModel imported_model();

// The factory state of the imported model (CPE_ROOT/etc/narv/factory);
// nullopt without a model or when the file cannot be read.
std::optional<std::string> imported_factory();

// What pool function <index> does.
int generic_param(int index, int op, void* value, int* locate) noexcept;
int generic_obj(int index, int op, int* instance, int* locate) noexcept;
int generic_inst(int index, int* array, int* locate) noexcept;

}  // namespace cwmp::narv
