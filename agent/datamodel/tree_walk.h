// The walk of an object's subtree in the order the attribute methods list
// it: each object's parameters in list order, all objects of a sibling chain
// before the subtrees below them, and those subtrees from the last sibling
// back to the first. Templates ("0") are left out with everything below them.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "datamodel/TRF_param.h"

namespace cwmp::datamodel {

inline bool is_template(const TR_obj& obj) { return std::strcmp(obj.name, "0") == 0; }

// visit(TR_param&, const std::string& full_name) -> bool for each parameter
// of obj, named path + parameter name; false from visit stops the walk.
template <class Visit>
bool for_each_param(TR_obj& obj, const std::string& path, Visit&& visit) {
    for (TR_param* p = obj.first_param.get(); p != nullptr; p = p->next.get()) {
        if (!visit(*p, path + p->name)) return false;
    }
    return true;
}

// The walk below a partial path: `first` is the first child object of the
// path's object and `prefix` the path. Kept iterative (a stack of subtrees
// still to visit), so long sibling chains and deep trees cost no recursion.
template <class Visit>
bool walk_subtree(TR_obj* first, const std::string& prefix, Visit&& visit) {
    std::vector<std::pair<TR_obj*, std::string>> pending;
    if (first != nullptr) pending.emplace_back(first, prefix);
    while (!pending.empty()) {
        auto [obj, path] = std::move(pending.back());
        pending.pop_back();
        for (; obj != nullptr; obj = obj->next.get()) {
            if (is_template(*obj)) continue;
            std::string own = path + obj->name + ".";
            if (!for_each_param(*obj, own, visit)) return false;
            if (obj->child) pending.emplace_back(obj->child.get(), std::move(own));
        }
    }
    return true;
}

// The parameters an object path names: its own, then its subtree.
template <class Visit>
bool for_each_param_below(TR_obj& obj, const std::string& path, Visit&& visit) {
    return for_each_param(obj, path, visit) && walk_subtree(obj.child.get(), path, visit);
}

}  // namespace cwmp::datamodel
