// An imported data model: which template parameter and which table each
// function of the generic pool serves (narv_gen_p<N>, narv_gen_obj<N>,
// narv_gen_inst<N>). tools/cpe_model writes it as CPE_ROOT/etc/narv/model;
// docs/device-functions.md has the format.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "spec.h"

namespace cwmp::narv {

inline constexpr std::string_view kModelMagic = "#NARVMODEL1";

// How many functions of each kind the plug-in exports (narv_pool.inc).
struct PoolSize {
    int params;
    int tables;
};

class Model {
public:
    // Parses the text of a model file; nullptr with a message naming the
    // line when it is not one, or when it names a function beyond the pool.
    // The specs point into the model's own texts, so it never moves.
    static std::unique_ptr<const Model> parse(std::string text, PoolSize pool, std::string& error);

    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // The parameter function with this index; nullptr when the model has none.
    const ParamSpec* param(int index) const;
    // The table of narv_gen_obj<index> (add and delete) and of
    // narv_gen_inst<index> (the instance list).
    const ObjSpec* table(int index) const;
    const ObjSpec* list(int index) const;
    // What a new instance of any table holds (ObjSpec::tmpl_start/count index it).
    const std::vector<TemplateEntry>& entries() const { return entries_; }
    // The WAN address parameter to name when the router finds no WAN
    // connection of its own kind; empty when the model gives none.
    const std::string& wan_fallback() const { return wan_; }
    const std::vector<ParamSpec>& params() const { return params_; }

private:
    Model() = default;

    // Every text the specs point into: the file itself, split in place.
    std::string text_;
    std::string names_;  // "narv_gen_p0\0narv_gen_obj3\0..."
    std::vector<ParamSpec> params_;  // by index; func == nullptr: none
    std::vector<ObjSpec> tables_;    // by index; func == nullptr: none
    std::vector<ObjSpec> lists_;     // the same tables, as instance lists
    std::vector<TemplateEntry> entries_;
    std::string wan_;
};

}  // namespace cwmp::narv
