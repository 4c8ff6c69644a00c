// Common ground of the data model tests: a temporary configuration
// directory and CPE_ROOT, the log written to a file the test reads, and the
// fake device plug-in installed as CPE_ROOT/lib/libnarv.so.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/sys.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

namespace dmtest {

inline std::string fixture(const std::string& name) {
    return std::string(CPE_TEST_DATA_DIR) + "/datamodel/" + name;
}

class DataModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cpe_dm_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_dir_ = tmpl;
        ::setenv("CPE_ROOT", root_dir_.c_str(), 1);
        conf_ = root_dir_ + "/conf/";
        ASSERT_TRUE(cwmp::file::make_dirs(conf_));
        conf_dir = conf_;
        log_dir = conf_;
        param_conf_path = {conf_ + "param.xml", conf_ + "param_tr181.xml"};
        attri_conf_path = conf_ + "attri.conf";
        log_file_path = conf_ + "cpe.log";
        log_file_bak = conf_ + "cpe.log.bak";
        def_level = 4;
        log_out_mode = 1;
        log_module = 0;
        log_size = 1 << 20;
        ASSERT_EQ(init_logger(), 0);
    }

    void TearDown() override {
        cwmp::datamodel::set_node_allocation_limit(-1);
        cwmp::datamodel::clear_tree(root);
        cwmp::datamodel::clear_tree(root181);
        cwmp::datamodel::clear_slots();
        handle.reset();
        cwmp::reset_logger_for_tests();
        for (const char* v : env_set_) ::unsetenv(v);
        ::unsetenv("CPE_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root_dir_, ec);
    }

    void set_env(const char* name, const std::string& value) {
        ::setenv(name, value.c_str(), 1);
        env_set_.push_back(name);
    }

    // Log lines written since the start of the test, messages only.
    std::string log() const { return cwmp::file::read_all(log_file_path).value_or(""); }
    bool logged(const std::string& message) const { return log().find("): " + message) != std::string::npos; }

    void write_conf(const std::string& name, const std::string& content) const {
        ASSERT_TRUE(cwmp::file::write_atomic(conf_ + name, content));
    }
    void copy_fixture(const std::string& name, const std::string& as = "") const {
        const auto content = cwmp::file::read_all(fixture(name));
        ASSERT_TRUE(content) << name;
        write_conf(as.empty() ? name : as, *content);
    }

    // Installs a plug-in build as CPE_ROOT/lib/libnarv.so and loads it the
    // way start-up does.
    bool install_plugin(const char* build = CPE_FAKE_PLUGIN) const {
        const std::string lib = root_dir_ + "/lib/";
        if (!cwmp::file::make_dirs(lib)) return false;
        const auto so = cwmp::file::read_all(build);
        if (!so || !cwmp::file::write_atomic(lib + "libnarv.so", *so, 0755)) return false;
        return handle.open(cwmp::sys::root_path(cwmp::datamodel::kPluginPath));
    }

    std::string journal() const { return cwmp::file::read_all(root_dir_ + "/fake_journal.txt").value_or(""); }

    // Both fixture definition files, the plug-in, then init_object_tree.
    void load_fixture_trees() {
        copy_fixture("param.xml");
        copy_fixture("param_tr181.xml");
        ASSERT_TRUE(install_plugin());
        ASSERT_EQ(init_object_tree(), 0) << log();
    }

    std::string root_dir_;
    std::string conf_;
    std::vector<const char*> env_set_;
};

// Names of an object's parameters in list order.
inline std::vector<std::string> param_names(const TR_obj* obj) {
    std::vector<std::string> out;
    for (const TR_param* p = obj->first_param.get(); p != nullptr; p = p->next.get()) out.emplace_back(p->name);
    return out;
}

// Names of an object's children in order.
inline std::vector<std::string> child_names(const TR_obj* obj) {
    std::vector<std::string> out;
    for (const TR_obj* c = obj->child.get(); c != nullptr; c = c->next.get()) out.emplace_back(c->name);
    return out;
}

inline TR_obj* object(const char* path) {
    const cwmp::datamodel::Found f = param_search(path);
    return f.obj;
}

}  // namespace dmtest
