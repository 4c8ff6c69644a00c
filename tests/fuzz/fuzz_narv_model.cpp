// The simulated router's reader of an imported model (CPE_ROOT/etc/narv/model,
// written by tools/cpe_model but a file anyone may edit), on arbitrary text.
//
// Checks beyond the sanitizers: a refusal says which line; an accepted model
// names only functions of the pool, its specs point at terminated texts of
// the model, and its instance entries lie within the model's own list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "model.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr cwmp::narv::PoolSize kPool{64, 8};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    std::string error;
    const auto model =
        cwmp::narv::Model::parse(std::string(reinterpret_cast<const char*>(data), size), kPool, error);
    if (!model) {
        check(error.starts_with("line ") || error.starts_with("instance entry "));
        return 0;
    }
    check(model->params().size() <= static_cast<std::size_t>(kPool.params));
    for (int i = 0; i < kPool.params; ++i) {
        const cwmp::narv::ParamSpec* p = model->param(i);
        if (p == nullptr) continue;
        check(std::strncmp(p->func, "narv_gen_p", 10) == 0 && p->key != nullptr && std::strlen(p->key) <= 255);
        check(p->max_len >= 0 && p->max_len <= 255);
    }
    for (int i = 0; i < kPool.tables; ++i) {
        const cwmp::narv::ObjSpec* t = model->table(i);
        const cwmp::narv::ObjSpec* l = model->list(i);
        check((t == nullptr) == (l == nullptr));
        if (t == nullptr) continue;
        check(std::strncmp(t->func, "narv_gen_obj", 12) == 0 && std::strncmp(l->func, "narv_gen_inst", 13) == 0);
        check(t->max >= 1 && t->prefix[std::strlen(t->prefix) - 1] == '.');
        check(t->tmpl_start >= 0 && t->tmpl_count >= 0 &&
              static_cast<std::size_t>(t->tmpl_start) + static_cast<std::size_t>(t->tmpl_count) <=
                  model->entries().size());
        for (int e = t->tmpl_start; e < t->tmpl_start + t->tmpl_count; ++e) {
            const auto& entry = model->entries()[static_cast<std::size_t>(e)];
            check(entry.suffix != nullptr && entry.def != nullptr);
        }
    }
    check(model->param(-1) == nullptr && model->param(kPool.params) == nullptr && model->table(kPool.tables) == nullptr);
    return 0;
}
