/*
 * Serves the generic pool from an imported model, read once per model path and cached under a
 * mutex. Each of the three pool entry points copies the cached ImportedModel, looks up the spec
 * for its index and hands it to the same spec-level call paths that the shipped table uses. An
 * index the model does not serve is journaled and answers -1. An exception also answers -1,
 * because every entry point is noexcept.
 */
#include "generic.h"

#include <mutex>
#include <span>

#include "base/file.h"
#include "core.h"
#include "narv.h"
#include "params.h"

#include "narv_pool.inc"

namespace cwmp::narv {
namespace {

// Keeps the path beside the parse result, so that imported_model can tell when the resolved path
// has changed and the cache must be rebuilt.
struct Loaded {
    std::string path;  // the model file it was read from
    ImportedModel imported;
};

std::mutex g_model_mutex;
Loaded g_loaded;  // guarded by g_model_mutex

// Journals a call that no spec serves, with result -1 and the function named as stem plus index,
// for example "narv_gen_p" and 7 give "narv_gen_p7". A file that exists but failed to parse also
// reads "(not in the model)", because present is still true.
void journal_unserved(const char* stem, int index, const char* op, const int* locate) {
    const ImportedModel m = imported_model();
    journal(stem + std::to_string(index), op, locate, -1, m.present ? "(not in the model)" : "(no model)");
}

}  // namespace

ImportedModel imported_model() {
    const std::string& path = model_path();
    std::lock_guard lk(g_model_mutex);
    // Rereads only when the path differs, so edits to the same file stay unseen until the process
    // restarts.
    if (g_loaded.path != path) {
        // Resets first, so a file that cannot be read leaves present false and model null.
        g_loaded = Loaded{path, {}};
        if (auto text = file::read_all(path)) {
            g_loaded.imported.present = true;
            // On a parse failure the model stays null, the error holds the reason and present
            // stays true.
            g_loaded.imported.model =
                Model::parse(std::move(*text), PoolSize{NARV_POOL_PARAMS, NARV_POOL_TABLES}, g_loaded.imported.error);
        }
    }
    // Returns a copy whose shared_ptr keeps the model alive for the caller even if a later call
    // replaces g_loaded.
    return g_loaded.imported;
}

std::optional<std::string> imported_factory() {
    if (!imported_model().model) return std::nullopt;
    return file::read_all(model_factory_path());
}

int generic_param(int index, int op, void* value, int* locate) noexcept {
    try {
        // The copy holds the model for the whole call after the lock is released.
        const ImportedModel m = imported_model();
        if (const ParamSpec* spec = m.model ? m.model->param(index) : nullptr)
            return param_call_spec(*spec, op, value, locate);
        journal_unserved("narv_gen_p", index, op == 0 ? "0" : op == 1 ? "1" : "?", locate);
        return -1;
    } catch (...) {
        return -1;
    }
}

int generic_obj(int index, int op, int* instance, int* locate) noexcept {
    try {
        const ImportedModel m = imported_model();
        if (const ObjSpec* spec = m.model ? m.model->table(index) : nullptr)
            return obj_call_spec(*spec, m.model->entries(), op, instance, locate);
        journal_unserved("narv_gen_obj", index, op == 0 ? "add" : op == 1 ? "delete" : "?", locate);
        return -1;
    } catch (...) {
        return -1;
    }
}

int generic_inst(int index, int* array, int* locate) noexcept {
    try {
        const ImportedModel m = imported_model();
        if (const ObjSpec* spec = m.model ? m.model->list(index) : nullptr)
            return inst_call_spec(*spec, array, locate);
        journal_unserved("narv_gen_inst", index, "list", locate);
        return -1;
    } catch (...) {
        return -1;
    }
}

}  // namespace cwmp::narv
