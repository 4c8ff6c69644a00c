/*
 * Builds the two data-model trees (TR-098 under root, TR-181 under root181) from XML definition
 * files and finds nodes in them by dotted path. A load clears the tree, reads the file, keeps only
 * the text from the "<!--Param.xml" marker through "</TR069>" with the text between tags removed,
 * then parses it. Builder turns the first "obj" element and its siblings into linked
 * TR_obj/TR_param nodes, and read_slots fills the function-name slots from the "lib" elements.
 * After that, the multi-instance objects can be filled from the device and the stored attribute
 * records applied, all under tree_lock. Every node comes from new_obj_node or new_param_node,
 * which fail once a settable allocation budget runs out.
 */
#include "datamodel/TRF_param.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "base/xml.h"
#include "datamodel/dev_lib.h"
#include "datamodel/no_destroy.h"
#include "datamodel/param_attri.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

// Guards both trees; the functions marked REQUIRES(tree_lock) expect their caller to hold it.
cwmp::Mutex tree_lock;

namespace {

constexpr cwmp::LogSite kLog{6, "TRF_param.c"};

namespace xml = cwmp::xml;
namespace text = cwmp::text;

// Storage for the two tree roots; the root and root181 references bind to their values, so the
// root node itself is never allocated or freed, only cleared.
constinit cwmp::datamodel::NoDestroy<TR_obj> g_root;
constinit cwmp::datamodel::NoDestroy<TR_obj> g_root181;

// Number of node allocations still allowed: -1 (any negative value) means no limit, and at 0 every
// new_obj_node and new_param_node call returns null.
std::atomic<long> g_allocation_limit{-1};

// A failed compare_exchange_weak reloads LEFT, so the loop retries with the current count; if
// another thread sets a negative limit meanwhile, the loop ends and allows the allocation.
bool may_allocate() {
    long left = g_allocation_limit.load();
    while (left >= 0) {
        if (left == 0) return false;
        if (g_allocation_limit.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}

// Field limits of the definition file.
constexpr std::size_t kTr098ObjectName = 28;  // TR-098 names stay within the original field
constexpr std::size_t kObjectName = sizeof(TR_obj{}.name);
constexpr std::size_t kObjectFunc = sizeof(TR_obj{}.obj_dev_func);
constexpr std::size_t kParamName = sizeof(TR_param{}.name);
constexpr std::size_t kParamFunc = sizeof(TR_param{}.dev_func);

// Skips text and comment nodes, since the filtered text can still hold comments such as the
// marker.
xml::Node* first_child_element(xml::Node* n) {
    for (xml::Node* c = mxmlGetFirstChild(n); c != nullptr; c = mxmlGetNextSibling(c))
        if (xml::is_element(c)) return c;
    return nullptr;
}

xml::Node* next_element(xml::Node* n) {
    for (xml::Node* c = mxmlGetNextSibling(n); c != nullptr; c = mxmlGetNextSibling(c))
        if (xml::is_element(c)) return c;
    return nullptr;
}

// The numbers of an object's path: a name that does not begin with an
// upper-case letter is an instance number and takes the first free slot.
void place_instance(std::array<std::int32_t, 4>& locate, std::int32_t number) {
    for (auto& slot : locate) {
        if (slot == 0) {
            slot = number;
            return;
        }
    }
}

// True for anything not starting with A–Z, so digits, the template "0" and lower-case names all
// count as instance numbers.
bool names_instance(const char* name) { return !(name[0] >= 'A' && name[0] <= 'Z'); }

// ---------------------------------------------------------------------------
// Building a tree from the definition file.

class Builder {
public:
    explicit Builder(int pass) : pass_(pass) {}

    // Builds `first` and its following siblings from `element` and the
    // elements that follow it. False when any node of the chain was faulty.
    bool build_chain(TR_obj& first, xml::Node* element, TR_obj* parent) {
        // The parent is set before build_one because build_one copies the parent's locate into the
        // new node.
        TR_obj* obj = &first;
        xml::Node* e = element;
        int index = 0;
        int last_fault = -1;
        for (;;) {
            obj->parent = parent;
            // A faulty node is kept and building goes on, so one load reports every fault in the
            // file.
            if (!build_one(*obj, e)) last_fault = index;
            // Every following element is taken as a sibling object, whatever its element name.
            xml::Node* sibling = next_element(e);
            if (sibling == nullptr) break;
            auto next = cwmp::datamodel::new_obj_node();
            if (!next) {
                CPE_LOG(kLog, 1, "malloc object next layer memory failed\n");
                last_fault = index;
                break;
            }
            obj->next = std::move(next);
            obj = obj->next.get();
            e = sibling;
            ++index;
        }
        // Every sibling before a faulty one reports the failure of its
        // successor, as the nested build of a chain does.
        for (int i = 0; i < last_fault; ++i) CPE_LOG(kLog, 1, "create parameter tree fail!\n");
        return last_fault < 0;
    }

private:
    bool build_one(TR_obj& obj, xml::Node* e) {
        bool ok = populate_object(obj, e);

        // The root has no instance numbers; for example, under a parent with locate {1,0,0,0}, a
        // node named "3" gets {1,3,0,0}.
        if (obj.parent == nullptr) {
            obj.locate = {};
        } else {
            obj.locate = obj.parent->locate;
            if (names_instance(obj.name)) place_instance(obj.locate, text::to_int(obj.name));
        }

        TR_param* first = nullptr;
        for (xml::Node* c = first_child_element(e); c != nullptr; c = next_element(c)) {
            const std::string_view child_name = xml::name(c);
            if (child_name == "param") {
                auto p = cwmp::datamodel::new_param_node();
                if (!p) {
                    CPE_LOG(kLog, 1, "malloc parameter memory failed!\n");
                    ok = false;
                    break;
                }
                p->parent = &obj;
                if (!populate_param(*p, c)) ok = false;
                // Later parameters go directly after the first one.
                if (first == nullptr) {
                    obj.first_param = std::move(p);
                    first = obj.first_param.get();
                } else {
                    p->next = std::move(first->next);
                    first->next = std::move(p);
                }
            } else if (child_name == "obj") {
                // depth_ counts the build_chain calls still open, so a file nested deeper than
                // kMaxDepth objects fails here and does not exhaust the stack.
                if (depth_ >= kMaxDepth) {
                    CPE_LOG(kLog, 1, "object %s nested deeper than %d levels\n", obj.name, kMaxDepth);
                    ok = false;
                    break;
                }
                auto child = cwmp::datamodel::new_obj_node();
                if (!child) {
                    CPE_LOG(kLog, 1, "malloc object child memory failed\n");
                    ok = false;
                    break;
                }
                obj.child = std::move(child);
                ++depth_;
                const bool built = build_chain(*obj.child, c, &obj);
                --depth_;
                if (!built) {
                    CPE_LOG(kLog, 1, "create parameter tree fail!\n");
                    ok = false;
                }
                // Parameters must come before the first "obj" element; a "param" after it goes to
                // build_chain and is read as an object.
                break;  // the rest of the children are that object's siblings
            } else {
                break;  // any other element ends the child list
            }
        }
        return ok;
    }

    bool populate_object(TR_obj& obj, xml::Node* e) {
        bool ok = true;
        // max is optional and stays as it was when missing; rw and name are required.
        if (const char* v = xml::get_attr(e, "max")) obj.max = text::to_int(v);
        if (const char* v = xml::get_attr(e, "rw")) {
            obj.rw = text::to_int(v);
        } else {
            CPE_LOG(kLog, 1, "parameter config file doesn't have writable content!\n");
            ok = false;
        }
        const char* name = xml::get_attr(e, "name");
        if (name == nullptr) {
            CPE_LOG(kLog, 1, "parameter configfile lose object name!\n");
            ok = false;
            name = "";
        } else if (pass_ == cwmp::datamodel::kPassTr098 && std::strlen(name) >= kTr098ObjectName) {
            CPE_LOG(kLog, 1, "Object name length must <= %d object name %s!\n",
                    static_cast<int>(kTr098ObjectName - 1), name);
            ok = false;
        } else if (pass_ == cwmp::datamodel::kPassTr181 && std::strlen(name) >= kObjectName) {
            CPE_LOG(kLog, 1, "tr181 Object name length must <= %d object name %s!\n",
                    static_cast<int>(kObjectName - 1), name);
            ok = false;
        }
        text::copy(obj.name, name);
        if (const char* v = xml::get_attr(e, "obj_dev_func")) {
            if (std::strlen(v) >= kObjectFunc) {
                CPE_LOG(kLog, 1, "Add Object dev func name length must <= %d object name %s!\n",
                        static_cast<int>(kObjectFunc - 1), name);
                ok = false;
            }
            text::copy(obj.obj_dev_func, v);
        }
        if (const char* v = xml::get_attr(e, "obj_instance_func")) {
            if (std::strlen(v) >= kObjectFunc) {
                CPE_LOG(kLog, 1, "Get Object dev func name length must <= %d object name %s!\n",
                        static_cast<int>(kObjectFunc - 1), name);
                ok = false;
            }
            text::copy(obj.obj_instance_func, v);
        }
        if (!ok) CPE_LOG(kLog, 1, "Populate TRF object fault!\n");
        return ok;
    }

    static bool populate_param(TR_param& p, xml::Node* e) {
        bool ok = true;
        // Every parameter starts with the default access list; apply_attributes may replace it
        // later.
        text::copy(p.access_list, cwmp::datamodel::kDefaultAccessList);
        const char* name = xml::get_attr(e, "name");
        if (name == nullptr) {
            CPE_LOG(kLog, 1, "paramter configfile lose parameter name!\n");
            ok = false;
            name = "";
        } else if (std::strlen(name) >= kParamName) {
            CPE_LOG(kLog, 1, "Parameter name length must <= %d parameter name %s!\n",
                    static_cast<int>(kParamName - 1), name);
            ok = false;
        }
        text::copy(p.name, name);
        if (const char* v = xml::get_attr(e, "type")) {
            // Only the first character of the type attribute is kept.
            p.type = v[0];
        } else {
            CPE_LOG(kLog, 1, "paramter configfile lose parameter type!\n");
            ok = false;
        }
        if (const char* v = xml::get_attr(e, "rw")) {
            p.rw = text::to_int(v);
        } else {
            CPE_LOG(kLog, 1, "paramter configfile lose parameter writable!\n");
            ok = false;
        }
        if (const char* v = xml::get_attr(e, "dev_func")) {
            if (std::strlen(v) >= kParamFunc) {
                CPE_LOG(kLog, 1, "Param dev_funv name length must <= %d parameter name %s!\n",
                        static_cast<int>(kParamFunc - 1), name);
                ok = false;
            }
            text::copy(p.dev_func, v);
        } else {
            CPE_LOG(kLog, 1, "paramter configfile lose parameter dev_func!\n");
            ok = false;
        }
        const char* noti = xml::get_attr(e, "noti");
        // noti defaults to 0 and noti_rw to 1; noti_def keeps the value from the file, so later
        // changes to noti are made against it.
        p.noti = noti != nullptr ? text::to_int(noti) : 0;
        p.noti_def = p.noti;
        const char* noti_rw = xml::get_attr(e, "noti_rw");
        p.noti_rw = noti_rw != nullptr ? text::to_int(noti_rw) : 1;
        if (!ok) CPE_LOG(kLog, 1, "Populate TRF parameter fault!\n");
        return ok;
    }

    // Far below what a stack holds, far above any real data model.
    static constexpr int kMaxDepth = 64;
    int pass_;
    int depth_ = 0;
};

// Fills the slots from the slot list: "lib" and every element after it on
// its level. Reports every fault before giving up.
bool read_slots(xml::Node* start, xml::Node* top) {
    // The search starts after START (the XML declaration); "lib" and the elements that follow it
    // on its level each name a slot.
    xml::Node* lib = xml::find_element(start, top, "lib", nullptr, nullptr, true);
    if (lib == nullptr) {
        CPE_LOG(kLog, 1, "Find Lib node in the xml tree fail\n");
        return false;
    }
    bool ok = true;
    for (xml::Node* e = lib; e != nullptr; e = next_element(e)) {
        const char* element = xml::name(e);
        const cwmp::datamodel::Slot* slot = cwmp::datamodel::find_slot(element);
        // An unknown element name is logged and skipped, and the remaining elements are still
        // read.
        if (slot == nullptr) {
            CPE_LOG(kLog, 1, "name %s is wrong!\n", element);
            ok = false;
            continue;
        }
        const char* v = xml::get_attr(e, "name");
        if (v == nullptr) {
            CPE_LOG(kLog, 1, "Find Name node in the xml tree fail\n");
            CPE_LOG(kLog, 1, "get attr value fail\n");
            ok = false;
        } else if (std::strlen(v) >= cwmp::datamodel::kSlotSize) {
            CPE_LOG(kLog, 1, "Input func name characters number must < %d\n",
                    static_cast<int>(cwmp::datamodel::kSlotSize));
            CPE_LOG(kLog, 1, "get attr value fail\n");
            ok = false;
        } else {
            // The value is written only when it fits, so a faulty entry leaves the slot as
            // clear_slots left it.
            text::copy(std::span<char>(slot->field, cwmp::datamodel::kSlotSize), v);
        }
    }
    return ok;
}

// The whole file; nullopt after logging when it cannot be read.
std::optional<std::string> read_definition_file(int pass, const std::string& path) {
    // UniqueFd closes the descriptor on every return path.
    cwmp::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        CPE_LOG(kLog, 1, "open j=%d [j=0(tr098) j=1(tr181)] param.xml file failed\n", pass);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        CPE_LOG(kLog, 1, "get parameter xml file size fail!\n");
        return std::nullopt;
    }
    std::string content;
    // The size is taken once from fstat: if the file shrinks during the read the string is cut
    // down, and if it grows only the first st_size bytes are read.
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
        // A read cut short by a signal is retried; zero (end of file) or any other error ends the
        // loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < content.size()) {
        CPE_LOG(kLog, 4, "lose some.%d %d", static_cast<int>(got), static_cast<int>(content.size()));
        content.resize(got);
    }
    return content;
}

// Applies the attribute records of this pass to the tree just built.
bool apply_attributes(int pass, cwmp::datamodel::AttrUse use) REQUIRES(tree_lock) {
    using cwmp::datamodel::AttrUse;
    // Skip applies nothing, ApplyIfExists applies only when the attribute file exists, and Create
    // first makes the file with init_attr.
    if (use == AttrUse::Skip) return true;
    if (use == AttrUse::ApplyIfExists && !cwmp::file::exists(attri_conf_path)) return true;
    if (use == AttrUse::Create && init_attr() != 0) {
        CPE_LOG(kLog, 1, "initial attr_conf file failed j=%d [j=0(tr098) j=1(tr181)]\n", pass);
        return false;
    }
    int count = 0;
    std::vector<TR_param_attr> records;
    if (read_attr_conf(cwmp::datamodel::kAttrAll, count, &records) != 0) {
        CPE_LOG(kLog, 1, "Can not read the config file j=%d [j=0(tr098) j=1(tr181)]\n", pass);
        return false;
    }
    bool ok = true;
    for (const TR_param_attr& rec : records) {
        const std::string_view name = text::view(rec.name);
        // A record belongs to the TR-181 pass when its first path segment is "Device" and to
        // TR-098 otherwise; records of the other pass are skipped.
        const bool tr181 = name.substr(0, name.find('.')) == "Device";
        if (tr181 != (pass == cwmp::datamodel::kPassTr181)) continue;
        const std::string n(name);
        const cwmp::datamodel::Found found = param_search(n.c_str());
        if (found.param == nullptr) {
            CPE_LOG(kLog, 1, "Do not find match parameter j=%d [j=0(tr098) j=1(tr181)]", pass);
            ok = false;
            // The first record naming no parameter stops the loop; records applied before it stay
            // in effect.
            break;
        }
        // Only noti is changed; noti_def keeps the default from the definition file.
        found.param->noti = rec.noti;
        if (!cwmp::datamodel::set_access_list(*found.param, text::view(rec.access_list))) {
            CPE_LOG(kLog, 1, "Access list of %s is longer than %d characters\n", n.c_str(),
                    static_cast<int>(cwmp::datamodel::kMaxAccessList));
            ok = false;
            break;
        }
    }
    return ok;
}

// Parses the filtered text and builds the pass's tree; false after logging.
bool build_from_text(int pass, const std::string& content) {
    const char* const kind = pass == cwmp::datamodel::kPassTr098 ? "tr098" : "tr181";
    cwmp::datamodel::FilterFault fault = cwmp::datamodel::FilterFault::None;
    const std::string filtered = cwmp::datamodel::filter_definition_text(content, fault);
    if (fault != cwmp::datamodel::FilterFault::None) {
        if (fault == cwmp::datamodel::FilterFault::NoMarker)
            CPE_LOG(kLog, 1, "no \"<!--Param.xml\" comment in the j=%d [j=0(tr098) j=1(tr181)] file\n", pass);
        else
            CPE_LOG(kLog, 1, "no \"</TR069>\" after \"<!--Param.xml\" in the j=%d [j=0(tr098) j=1(tr181)] file\n",
                    pass);
        CPE_LOG(kLog, 1, "load %s param.xml file failed\n", kind);
        return false;
    }
    // node / node181: the parsed document, kept only while loading.
    std::optional<xml::Parsed> node = xml::parse(filtered, xml::Content::None);
    if (!node) {
        if (pass == cwmp::datamodel::kPassTr098)
            CPE_LOG(kLog, 1, "load string to xml tree fail!\n");
        else
            CPE_LOG(kLog, 1, "load string to tr181 xml tree fail!\n");
        CPE_LOG(kLog, 1, "load %s param.xml file failed\n", kind);
        return false;
    }
    // Only what follows the declaration after the marker comment is
    // searched; without a declaration there is no tree.
    xml::Node* top = node->top.get();
    // The first top-level node whose name begins with '?' is taken as the XML declaration; both
    // the "obj" search and the slot search start from it.
    xml::Node* decl = nullptr;
    for (xml::Node* c = mxmlGetFirstChild(top); c != nullptr; c = mxmlGetNextSibling(c)) {
        const char* nm = xml::name(c);
        if (nm != nullptr && nm[0] == '?') {
            decl = c;
            break;
        }
    }
    xml::Node* obj = decl != nullptr ? xml::find_element(decl, top, "obj", nullptr, nullptr, true) : nullptr;
    if (obj == nullptr) {
        CPE_LOG(kLog, 1, "Find OBJ node in the j=%d [j=0(tr098) j=1(tr181)] xml tree fail\n", pass);
        return false;
    }
    // The pass picks the tree to fill; the parsed document is freed on return, and the tree keeps
    // its own copies of the names it needs.
    TR_obj& tree = pass == cwmp::datamodel::kPassTr098 ? root : root181;
    Builder builder(pass);
    if (!builder.build_chain(tree, obj, nullptr)) {
        CPE_LOG(kLog, 1, "build object structure failed j=%d [j=0(tr098) j=1(tr181)]\n", pass);
        return false;
    }
    return read_slots(decl, top);
}

}  // namespace

TR_obj& root = g_root.value;
TR_obj& root181 = g_root181.value;

TR_param::~TR_param() {
    // Unlinks the sibling chain one node at a time: each assignment destroys a node whose next is
    // already empty. Destroying a long list of siblings therefore needs no deep recursion; child
    // and parameter lists still nest as deep as the tree.
    std::unique_ptr<TR_param> n = std::move(next);
    while (n) n = std::move(n->next);
}

TR_obj::~TR_obj() {
    std::unique_ptr<TR_obj> n = std::move(next);
    while (n) n = std::move(n->next);
}

// Takes ownership of a whole subtree and destroys it at once; passing null does nothing.
void tr_free_obj(std::unique_ptr<TR_obj> obj) { obj.reset(); }

namespace cwmp::datamodel {

std::unique_ptr<TR_obj> new_obj_node() {
    if (!may_allocate()) return nullptr;
    // Null when the allocation budget is used up or when memory runs out; callers log and fail.
    return std::unique_ptr<TR_obj>(new (std::nothrow) TR_obj());
}

std::unique_ptr<TR_param> new_param_node() {
    if (!may_allocate()) return nullptr;
    return std::unique_ptr<TR_param>(new (std::nothrow) TR_param());
}

// A negative LIMIT removes the limit; N allows N more node allocations, counted across both node
// kinds.
void set_node_allocation_limit(long limit) { g_allocation_limit = limit; }

std::string filter_definition_text(std::string_view file, FilterFault& fault) {
    fault = FilterFault::None;
    const auto begin = file.find("<!--Param.xml");
    if (begin == std::string_view::npos) {
        fault = FilterFault::NoMarker;
        return {};
    }
    constexpr std::string_view kEnd = "</TR069>";
    const auto end = file.find(kEnd, begin);
    if (end == std::string_view::npos) {
        fault = FilterFault::NoEnd;
        return {};
    }
    // The body runs from the start of the marker through the end of "</TR069>"; text after it is
    // dropped.
    const std::string_view body = file.substr(begin, end + kEnd.size() - begin);
    std::string out;
    out.reserve(body.size());
    // Copy up to each '>', then skip to the next '<' (whole spans, not
    // character by character: a big file is a megabyte).
    std::size_t at = 0;
    while (at < body.size()) {
        const auto gt = body.find('>', at);
        if (gt == std::string_view::npos) {
            out.append(body.substr(at));
            break;
        }
        out.append(body.substr(at, gt + 1 - at));
        // When no '<' follows, AT becomes npos and the loop ends, dropping the trailing text.
        at = body.find('<', gt + 1);
    }
    return out;
}

// Frees every subtree and resets each field, but keeps the root node itself, which is not
// heap-owned.
void clear_tree(TR_obj& tree_root) {
    tree_root.child.reset();
    tree_root.next.reset();
    tree_root.first_param.reset();
    tree_root.parent = nullptr;
    std::memset(tree_root.name, 0, sizeof tree_root.name);
    std::memset(tree_root.obj_dev_func, 0, sizeof tree_root.obj_dev_func);
    std::memset(tree_root.obj_instance_func, 0, sizeof tree_root.obj_instance_func);
    tree_root.rw = 0;
    tree_root.max = 0;
    tree_root.locate = {};
}

// Joins names from the root down, each followed by '.'; for root "InternetGatewayDevice", child
// "WANDevice" and instance "1" the result is "InternetGatewayDevice.WANDevice.1.".
std::string object_path(const TR_obj& obj) {
    std::vector<std::string_view> names;
    for (const TR_obj* o = &obj; o != nullptr; o = o->parent) names.push_back(text::view(o->name));
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        out.append(*it);
        out += '.';
    }
    return out;
}

bool load_definition_file(int pass, const std::string& path, const LoadOptions& options) {
    // The tree is cleared before reading, so a failed read leaves it empty rather than stale.
    clear_tree(pass == kPassTr098 ? root : root181);
    std::optional<std::string> content;
    try {
        content = read_definition_file(pass, path);
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "malloc chars space fail!\n");
        return false;
    }
    // Short-circuit: the text is built only when the file was read.
    return content && load_definition_text(pass, *content, options);
}

bool load_definition_text(int pass, const std::string& content, const LoadOptions& options) {
    // At start-up nothing else uses the tree yet; the lock is taken all the
    // same, so that every walk of the tree is checked alike.
    cwmp::MutexLock lk(tree_lock);
    TR_obj& tree = pass == kPassTr098 ? root : root181;
    clear_tree(tree);
    try {
        if (!build_from_text(pass, content)) return false;
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "malloc str space fail!\n");
        return false;
    }
    // When walk_instances is set, instances are read from the device before attributes are
    // applied, so attribute records can reach parameters inside instances.
    if (options.walk_instances && init_multi_obj(&tree) != 0) {
        CPE_LOG(kLog, 1, "init multi object fail!j=%d [j=0(tr098) j=1(tr181)]\n", pass);
        return false;
    }
    return apply_attributes(pass, options.attributes);
}

}  // namespace cwmp::datamodel

int init_object_tree() {
    cwmp::datamodel::clear_tree(root);
    cwmp::datamodel::clear_tree(root181);
    cwmp::datamodel::clear_slots();
    const cwmp::datamodel::LoadOptions options;
    // TR-098 is loaded before TR-181; the first failure returns -1, and the other tree may then be
    // empty or partly built.
    for (int pass : {cwmp::datamodel::kPassTr098, cwmp::datamodel::kPassTr181}) {
        if (!cwmp::datamodel::load_definition_file(pass, param_conf_path[static_cast<std::size_t>(pass)],
                                                   options))
            return -1;
    }
    return 0;
}

cwmp::datamodel::Found param_search(const char* name) {
    // A null name selects the TR-098 root object.
    if (name == nullptr) return {&root, nullptr};
    const std::string_view n(name);
    // The whole path must fit the length limit of a parameter name.
    if (n.size() >= kParamName) {
        CPE_LOG(kLog, 1, "parameter name length must <= %d\n", static_cast<int>(kParamName - 1));
        return {};
    }

    const auto first_dot = n.find('.');
    const std::string_view first = n.substr(0, first_dot);
    TR_obj* cur = nullptr;
    // Only the first segment picks the tree; it is not compared with the root's own name from the
    // file.
    if (first == "InternetGatewayDevice") {
        cur = &root;
    } else if (first == "Device") {
        cur = &root181;
    } else {
        const std::string f(first);
        CPE_LOG(kLog, 1, "tr098 tr181 Device is not match  string=%s\n", f.c_str());
        return {};
    }

    // The first character is skipped, but a leading '.' has already failed above because the first
    // segment is then empty.
    const std::string_view after_first = n.substr(1);
    if (after_first.find("..") != std::string_view::npos) {
        CPE_LOG(kLog, 1, "wrong parameter path\n");
        return {};
    }
    const auto dots = std::count(after_first.begin(), after_first.end(), '.');
    if (dots == 0) return {};  // a bare root name names nothing

    const bool object_wanted = n.back() == '.';
    std::string_view rest = n.substr(first_dot + 1);

    auto find_param = [](TR_obj* obj, std::string_view wanted) -> TR_param* {
        for (TR_param* p = obj->first_param.get(); p != nullptr; p = p->next.get())
            if (text::view(p->name) == wanted) return p;
        return nullptr;
    };

    // One dot: "Device." returns the TR-181 root, and "Device.X" looks up parameter X on it.
    if (dots == 1) {
        if (object_wanted) return {cur, nullptr};
        if (TR_param* p = find_param(cur, rest)) return {nullptr, p};
        CPE_LOG(kLog, 1, "parameter in full is not found\n");
        return {};
    }

    // The path has dots-1 object segments after the root, e.g.
    // "InternetGatewayDevice.WANDevice.1.Name" has 3 dots and walks "WANDevice" and "1", leaving
    // "Name".
    for (long level = 0; level < dots - 1; ++level) {
        if (rest.empty()) {
            CPE_LOG(kLog, 1, "Find params failed!\n");
            return {};
        }
        const auto d = rest.find('.');
        const std::string_view element = rest.substr(0, d);
        rest = d == std::string_view::npos ? std::string_view{} : rest.substr(d + 1);
        TR_obj* match = nullptr;
        for (TR_obj* c = cur->child.get(); c != nullptr; c = c->next.get()) {
            const std::string_view cn = text::view(c->name);
            // The template "0" is never matched, so a path cannot reach it.
            if (cn != "0" && cn == element) {
                match = c;
                break;
            }
        }
        if (match == nullptr) {
            CPE_LOG(kLog, 1, "layer search parameter path error\n");
            return {};
        }
        // The segment is copied into a string only when level 4 logging is on.
        if (kLog.enabled(4)) {
            const std::string e(element);
            CPE_LOG(kLog, 4, "string:%s\n", e.c_str());
        }
        cur = match;
        // An object with no children ends the search at once when more segments are left.
        if (!cur->child && level + 1 < dots - 1) {
            CPE_LOG(kLog, 1, "layer search parameter path error\n");
            return {};
        }
    }

    // A trailing '.' asks for the object reached; otherwise the last segment must be one of its
    // parameters.
    if (object_wanted) {
        CPE_LOG(kLog, 4, "object search success\n");
        return {cur, nullptr};
    }
    if (TR_param* p = find_param(cur, rest)) return {nullptr, p};
    CPE_LOG(kLog, 1, "parameter in full path is not found\n");
    return {};
}
