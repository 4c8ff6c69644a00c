// cpe_check_params: loads the two definition files of a configuration
// directory the way the agent does at start-up, without starting it, and
// reports their faults or a summary of the trees.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>


#include "base/file.h"
#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

namespace {

namespace dm = cwmp::datamodel;

// Printed on standard output only for -h or --help; every usage error prints the short kHint on
// standard error instead.
constexpr const char* kUsage =
    "usage: cpe_check_params [-p PLUGIN] [-k] [-t] [-v] DIRECTORY\n"
    "  Loads DIRECTORY/param.xml and DIRECTORY/param_tr181.xml as the agent does\n"
    "  and applies DIRECTORY/attri.conf when it exists (it is never written).\n"
    "  -p PLUGIN  load this device plug-in, read the instances from it and check\n"
    "             that it defines every function the files name. The plug-in\n"
    "             runs on a temporary root of its own (CPE_ROOT, made in $TMPDIR\n"
    "             or /tmp and removed at exit), so nothing outside it changes\n"
    "  -k         keep that temporary root and print where it is\n"
    "  -t         list every object and parameter of both trees\n"
    "  -v         show the loader's tracing lines as well as its faults\n"
    "  -h, --help this text\n"
    "Faults go to standard error; the exit status is 0 when both files load,\n"
    "1 on a fault, 2 on a usage error.\n";
constexpr const char* kHint = "see cpe_check_params --help\n";

// Gives 2, the usage-error status kUsage promises; main returns the value as it is.
int usage_error(const std::string& what) {
    std::fprintf(stderr, "cpe_check_params: %s\n%s", what.c_str(), kHint);
    return 2;
}

// The root the plug-in runs on: a fresh directory, removed with everything
// in it when the check ends (unless kept).
class TempRoot {
public:
    // Uses TMPDIR, or /tmp when TMPDIR is unset or empty. mkdtemp replaces the six X's in the
    // string's own buffer, so afterwards pattern holds the path of the directory it made. On
    // failure the reason is printed and main returns 1.
    static std::optional<TempRoot> make() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
        pattern += "/cpe_check_params.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "cpe_check_params: can't make a temporary root %s: %s\n", pattern.c_str(),
                         std::strerror(errno));
            return std::nullopt;
        }
        return TempRoot(std::move(pattern));
    }
    // Clearing the moved-from path makes that object's destructor skip removal, so the directory
    // is removed only by the TempRoot that finally holds it (the one inside main's optional).
    TempRoot(TempRoot&& other) noexcept : path_(std::move(other.path_)), keep_(other.keep_) { other.path_.clear(); }
    TempRoot& operator=(TempRoot&&) = delete;
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    // The error_code form of remove_all does not throw, so a failed removal during exit is only
    // reported. This runs on every return of main after the root was made, including the early
    // returns with status 1.
    ~TempRoot() {
        if (path_.empty() || keep_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (ec) std::fprintf(stderr, "cpe_check_params: can't remove %s: %s\n", path_.c_str(), ec.message().c_str());
    }
    const std::string& path() const { return path_; }
    void keep() { keep_ = true; }

private:
    // Private, so every TempRoot comes from make() and its path is a directory that mkdtemp
    // created.
    explicit TempRoot(std::string path) : path_(std::move(path)) {}
    std::string path_;
    bool keep_ = false;
};

// Whether a definition file can be read; says why not.
bool readable(const std::string& path) {
    // The file is opened only to test it. A file that can't be opened is reported with the
    // system's reason, and then load_definition_file is not run on it.
    const cwmp::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) return true;
    std::fprintf(stderr, "cpe_check_params: can't read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

// Counts for one tree, filled by count and printed once per loaded file.
struct Stats {
    int objects = 0;
    int templates = 0;
    int instances = 0;
    int params = 0;
};

// Digits only, no sign. "" and "1a" give false, "12" gives true.
bool is_number(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Visits an object, its children and then its siblings.
template <class Visit>
void walk(const TR_obj* first, Visit&& visit) {
    // Siblings are followed in the loop and children by recursion, so recursion depth grows with
    // nesting, not with the number of siblings. Started at a root, this also visits the root's own
    // siblings.
    for (const TR_obj* o = first; o != nullptr; o = o->next.get()) {
        visit(*o);
        if (o->child) walk(o->child.get(), visit);
    }
}

// The root itself counts as an object. The "0" test comes first, so a template under a writable
// parent counts as a template and never as an instance. An instance is any other all-digit name
// whose parent has rw != 0; under a parent with rw 0, "3" counts only as an object.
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

// Prints one line per object (its path ending with ".") and one per parameter (that path plus the
// name). A parameter with no type shows '?'.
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
    // Counts distinct missing names. A name is skipped when it is empty, defined by the plug-in,
    // or already in reported. reported is shared with main's slot check, so a name missing in
    // several places is printed and counted once.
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
    // Long words first: getopt would take "--help" for the letters of "-help".
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg.starts_with("--")) return usage_error("unknown option " + std::string(arg));
        if (arg == "-p") ++i;  // its argument may begin with '-'
    }
    const char* plugin = nullptr;
    bool keep_root = false;
    bool tree_list = false;
    bool verbose = false;
    int opt;
    // The leading ':' makes getopt return ':' for -p without an argument and '?' for an unknown
    // letter, and stops it printing its own messages, so the two cases get separate texts here.
    while ((opt = ::getopt(argc, argv, ":p:ktvh")) != -1) {
        switch (opt) {
        case 'p': plugin = optarg; break;
        case 'k': keep_root = true; break;
        case 't': tree_list = true; break;
        case 'v': verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case ':': return usage_error(std::string("option -") + static_cast<char>(optopt) + " needs an argument");
        default: return usage_error(std::string("unknown option -") + static_cast<char>(optopt));
        }
    }
    // Exactly one operand must remain. For "cpe_check_params -t conf", optind is 2 and argc 3.
    if (optind + 1 != argc)
        return usage_error(optind == argc ? "no DIRECTORY given" : "more than one DIRECTORY given");
    std::string dir = argv[optind];
    // A trailing '/' lets the file names be joined directly: "conf" becomes "conf/", then
    // "conf/param.xml".
    if (dir.empty() || dir.back() != '/') dir += '/';
    if (!cwmp::file::is_directory(dir)) {
        std::fprintf(stderr, "cpe_check_params: %s is not a directory\n%s", argv[optind], kHint);
        return 2;
    }

    // The loader's messages go to standard error, exactly as the agent logs them.
    log_file_path = "/dev/null";
    log_file_bak = "/dev/null";
    if (init_logger() != 0) return 2;
    log_out_mode = 0;
    log_module = 0;
    // The loader here logs faults at level 1 and its tracing at level 4, so -v raises the level to
    // show both.
    def_level = verbose ? 4 : 1;

    // Indexed by pass: element 0 is the TR-098 file and element 1 the TR-181 file, read at the
    // loop below.
    param_conf_path = {dir + "param.xml", dir + "param_tr181.xml"};
    attri_conf_path = dir + "attri.conf";

    // Cleared by any fault; the checks go on, so a single run reports every fault.
    bool ok = true;
    // The plug-in acts on the router's files (its state, the store, the
    // diagnostics files): it gets a root of its own, whatever CPE_ROOT says.
    std::optional<TempRoot> plugin_root = plugin != nullptr ? TempRoot::make() : std::nullopt;
    // CPE_ROOT is set, overwriting any value, before the plug-in is opened or initialised, so the
    // plug-in sees the temporary root from its first call.
    if (plugin != nullptr) {
        if (!plugin_root) return 1;
        if (keep_root) plugin_root->keep();
        ::setenv("CPE_ROOT", plugin_root->path().c_str(), 1);
        std::printf("plug-in root: %s (%s)\n", plugin_root->path().c_str(), keep_root ? "kept" : "removed at exit");
        // Without a loaded plug-in nothing more can be checked. Returning here still removes the
        // temporary root (unless it is kept).
        if (!handle.open(plugin)) {
            std::fprintf(stderr, "%s\n", handle.error().c_str());
            return 1;
        }
        // Failure is recorded but not fatal: the files still load and the function names are still
        // checked.
        if (dm::call_init_vexta() != 0) {
            std::fprintf(stderr, "Initialize vexta failed\n");
            ok = false;
        }
    }

    // Instances are read only when a plug-in is loaded, because the walk calls into it.
    // ApplyIfExists keeps attri.conf unwritten, as kUsage says.
    dm::LoadOptions options;
    options.walk_instances = plugin != nullptr;
    options.attributes = dm::AttrUse::ApplyIfExists;
    bool loaded[2] = {};
    for (int pass : {dm::kPassTr098, dm::kPassTr181}) {
        const std::string& path = param_conf_path[static_cast<std::size_t>(pass)];
        // readable runs first, so the loader never runs on a file that can't be opened.
        loaded[pass] = readable(path) && dm::load_definition_file(pass, path, options);
        if (!loaded[pass]) {
            ok = false;
            // The verdict goes to standard output; the loader's reasons have already gone to
            // standard error.
            std::printf("%s: FAULT\n", path.c_str());
            continue;
        }
        const Stats s = count(pass == dm::kPassTr098 ? root : root181);
        std::printf("%s: ok, %d objects (%d templates, %d instances), %d parameters\n", path.c_str(), s.objects,
                    s.templates, s.instances, s.params);
    }

    // The slots come from the files: nothing to show when neither loaded.
    if (loaded[0] || loaded[1]) {
        std::printf("slots:\n");
        for (const dm::Slot& slot : dm::slots())
            std::printf("  %-14s %-32s %s\n", slot.element, slot.global, slot.field);
    }

    if (plugin != nullptr) {
        std::set<std::string> reported;
        int missing = 0;
        // init_vexta is not in the slot table, so it is checked on its own.
        if (!handle.defines("init_vexta")) {
            std::fprintf(stderr, "function init_vexta (start-up) is not defined by the plug-in\n");
            ++missing;
        }
        for (const dm::Slot& slot : dm::slots()) {
            // Paths and names that are not called.
            static const std::set<std::string> not_functions = {"lib", "ca_cert", "cl_cert", "cl_key", "trcmd",
                                                                "downkil"};
            // Skipped: elements that hold paths or names that are never called, and slots the
            // files left empty.
            if (not_functions.count(slot.element) != 0 || slot.field[0] == '\0') continue;
            if (!handle.defines(slot.field) && reported.insert(slot.field).second) {
                std::fprintf(stderr, "function %s (slot %s) is not defined by the plug-in\n", slot.field,
                             slot.element);
                ++missing;
            }
        }
        // A tree that failed to load is not checked, so its partial contents produce no function
        // reports.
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
