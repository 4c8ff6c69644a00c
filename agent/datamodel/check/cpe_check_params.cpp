// cpe_check_params: loads the two definition files of a configuration
// directory the way the agent does at start-up, without starting it, and
// reports their faults or a summary of the trees.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

namespace {

namespace dm = cwmp::datamodel;

constexpr const char* kUsage =
    "usage: cpe_check_params [-p PLUGIN] [-t] [-v] DIRECTORY\n"
    "  Loads DIRECTORY/param.xml and DIRECTORY/param_tr181.xml as the agent does\n"
    "  and applies DIRECTORY/attri.conf when it exists (it is never written).\n"
    "  -p PLUGIN  load this device plug-in, read the instances from it and check\n"
    "             that it defines every function the files name\n"
    "  -t         list every object and parameter of both trees\n"
    "  -v         show the loader's tracing lines as well as its faults\n"
    "Faults go to standard error; the exit status is 0 when both files load,\n"
    "1 on a fault, 2 on a usage error.\n";

struct Stats {
    int objects = 0;
    int templates = 0;
    int instances = 0;
    int params = 0;
};

bool is_number(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Visits an object, its children and then its siblings.
template <class Visit>
void walk(const TR_obj* first, Visit&& visit) {
    for (const TR_obj* o = first; o != nullptr; o = o->next.get()) {
        visit(*o);
        if (o->child) walk(o->child.get(), visit);
    }
}

Stats count(const TR_obj& tree) {
    Stats s;
    walk(&tree, [&s](const TR_obj& o) {
        ++s.objects;
        if (std::strcmp(o.name, "0") == 0)
            ++s.templates;
        else if (o.parent != nullptr && o.parent->rw != 0 && is_number(o.name))
            ++s.instances;
        for (const TR_param* p = o.first_param.get(); p != nullptr; p = p->next.get()) ++s.params;
    });
    return s;
}

void list(const TR_obj& tree) {
    walk(&tree, [](const TR_obj& o) {
        const std::string path = dm::object_path(o);
        std::printf("%s rw=%d max=%d", path.c_str(), o.rw, o.max);
        if (o.obj_dev_func[0] != '\0') std::printf(" add/delete=%s", o.obj_dev_func);
        if (o.obj_instance_func[0] != '\0') std::printf(" instances=%s", o.obj_instance_func);
        std::printf("\n");
        for (const TR_param* p = o.first_param.get(); p != nullptr; p = p->next.get())
            std::printf("%s%s type=%c rw=%d noti=%d noti_rw=%d dev_func=%s access=%s\n", path.c_str(), p->name,
                        p->type != '\0' ? p->type : '?', p->rw, p->noti, p->noti_rw, p->dev_func, p->access_list);
    });
}

// Names that the plug-in must define, with where each is used.
int check_functions(const TR_obj& tree, std::set<std::string>& reported) {
    int missing = 0;
    auto need = [&](const char* name, const std::string& where) {
        if (name[0] == '\0' || handle.defines(name) || !reported.insert(name).second) return;
        std::fprintf(stderr, "function %s (%s) is not defined by the plug-in\n", name, where.c_str());
        ++missing;
    };
    walk(&tree, [&](const TR_obj& o) {
        const std::string path = dm::object_path(o);
        need(o.obj_dev_func, path);
        need(o.obj_instance_func, path);
        for (const TR_param* p = o.first_param.get(); p != nullptr; p = p->next.get())
            need(p->dev_func, path + p->name);
    });
    return missing;
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* plugin = nullptr;
    bool tree_list = false;
    bool verbose = false;
    int opt;
    while ((opt = ::getopt(argc, argv, "p:tvh")) != -1) {
        switch (opt) {
        case 'p': plugin = optarg; break;
        case 't': tree_list = true; break;
        case 'v': verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        default: std::fputs(kUsage, stderr); return 2;
        }
    }
    if (optind + 1 != argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string dir = argv[optind];
    if (dir.empty() || dir.back() != '/') dir += '/';

    // The loader's messages go to standard error, exactly as the agent logs them.
    log_file_path = "/dev/null";
    log_file_bak = "/dev/null";
    if (init_logger() != 0) return 2;
    log_out_mode = 0;
    log_module = 0;
    def_level = verbose ? 4 : 1;

    param_conf_path = {dir + "param.xml", dir + "param_tr181.xml"};
    attri_conf_path = dir + "attri.conf";

    bool ok = true;
    if (plugin != nullptr) {
        if (!handle.open(plugin)) {
            std::fprintf(stderr, "%s\n", handle.error().c_str());
            return 1;
        }
        if (dm::call_init_vexta() != 0) {
            std::fprintf(stderr, "Initialize vexta failed\n");
            ok = false;
        }
    }

    dm::LoadOptions options;
    options.walk_instances = plugin != nullptr;
    options.attributes = dm::AttrUse::ApplyIfExists;
    bool loaded[2] = {};
    for (int pass : {dm::kPassTr098, dm::kPassTr181}) {
        const std::string& path = param_conf_path[static_cast<std::size_t>(pass)];
        loaded[pass] = dm::load_definition_file(pass, path, options);
        if (!loaded[pass]) {
            ok = false;
            std::printf("%s: FAULT\n", path.c_str());
            continue;
        }
        const Stats s = count(pass == dm::kPassTr098 ? root : root181);
        std::printf("%s: ok, %d objects (%d templates, %d instances), %d parameters\n", path.c_str(), s.objects,
                    s.templates, s.instances, s.params);
    }

    std::printf("slots:\n");
    for (const dm::Slot& slot : dm::slots())
        std::printf("  %-14s %-32s %s\n", slot.element, slot.global, slot.field);

    if (plugin != nullptr) {
        std::set<std::string> reported;
        int missing = 0;
        if (!handle.defines("init_vexta")) {
            std::fprintf(stderr, "function init_vexta (start-up) is not defined by the plug-in\n");
            ++missing;
        }
        for (const dm::Slot& slot : dm::slots()) {
            // Paths and names that are not called.
            static const std::set<std::string> not_functions = {"lib", "ca_cert", "cl_cert", "cl_key", "trcmd",
                                                                "downkil"};
            if (not_functions.count(slot.element) != 0 || slot.field[0] == '\0') continue;
            if (!handle.defines(slot.field) && reported.insert(slot.field).second) {
                std::fprintf(stderr, "function %s (slot %s) is not defined by the plug-in\n", slot.field,
                             slot.element);
                ++missing;
            }
        }
        if (loaded[0]) missing += check_functions(root, reported);
        if (loaded[1]) missing += check_functions(root181, reported);
        std::printf("plug-in %s: %d function names not defined\n", plugin, missing);
        if (missing != 0) ok = false;
    }

    if (tree_list) {
        if (loaded[0]) list(root);
        if (loaded[1]) list(root181);
    }
    return ok ? 0 : 1;
}
