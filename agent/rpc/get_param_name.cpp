/*
 * Answers GetParameterNames from the in-memory tree alone. read_arguments takes ParameterPath and
 * NextLevel, list_names picks the case by the path's shape, and the entries collect as text in a
 * NameList that is hung below the ParameterList only once everything succeeded. Any fault code
 * discards the whole response through answer_fault. Template objects, whose names begin with '0',
 * are not listed as objects by get_param_obj_path, and instance objects report their table's
 * Writable flag.
 */
#include "rpc/get_param_name.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datamodel/TRF_param.h"
#include "rpc/answer.h"
#include "rpc/soap_fault.h"
#include "rpc/soapgen.h"
#include "runtime/logger.h"

namespace {

namespace x = cwmp::xml;
namespace fault = cwmp::rpc::fault;

constexpr cwmp::LogSite kLog{8, "get_param_name.c"};

bool is_name(const x::Node* n, const char* want) {
    const char* nm = x::name(n);
    return nm != nullptr && std::strcmp(nm, want) == 0;
}

bool is_template(const TR_obj& obj) { return obj.name[0] == '0'; }

// Writable of an object as GetParameterNames reports it. An ACS reads
// Writable of an instance as "DeleteObject may remove it", so an instance
// answers for its table (whose rw says whether instances may be added and
// deleted), not for the template it was copied from.
bool object_writable(const TR_obj& obj) {
    // An instance is a child whose name starts with a nonzero digit, e.g. "3" under a table; its
    // parent's rw decides, so a table with rw 0 reports Writable 0 for all its instances.
    const bool instance = obj.name[0] >= '1' && obj.name[0] <= '9' && obj.parent != nullptr;
    return instance ? obj.parent->rw >= 1 : obj.rw >= 1;
}

bool add_info(cwmp::rpc::NameList& out, const std::string& name, bool writable) {
    out.wire += "<ParameterInfoStruct>";
    x::append_text_element(out.wire, "Name", nullptr, {}, name);
    // The entry is only appended to the wire text here; count feeds the arrayType written after
    // the list is complete.
    out.wire += writable ? "<Writable>1</Writable></ParameterInfoStruct>" : "<Writable>0</Writable></ParameterInfoStruct>";
    ++out.count;
    return true;
}

bool add_params(cwmp::rpc::NameList& out, const TR_obj& obj, const std::string& path) {
    for (const TR_param* p = obj.first_param.get(); p != nullptr; p = p->next.get()) {
        if (!add_info(out, path + p->name, p->rw >= 1)) return false;
    }
    return true;
}

struct Arguments {
    std::string path;
    bool next_level = false;
};

// ParameterPath and NextLevel, in any order; nullopt (9005) when one is
// missing or NextLevel is no boolean.
std::optional<Arguments> read_arguments(x::Node* method) {
    CPE_LOG(kLog, 4, "GetParameterNames start to get arguments\n");
    Arguments args;
    bool have_path = false;
    bool have_level = false;
    // Until both arguments were seen a repeated one overwrites the earlier; after that the rest is
    // not read. A nameless child, such as text, ends the scan.
    for (x::Node* c = mxmlGetFirstChild(method); c != nullptr && !(have_path && have_level);
         c = mxmlGetNextSibling(c)) {
        if (x::name(c) == nullptr) break;
        if (is_name(c, "ParameterPath")) {
            args.path = std::string(x::text(c));
            have_path = true;
        } else if (is_name(c, "NextLevel")) {
            const std::string_view v = x::text(c);
            if (v.empty()) {
                CPE_LOG(kLog, 1, "no NextLevel in ACS request");
                return std::nullopt;
            }
            // Only true, 1, false and 0 are accepted; anything else, such as TRUE, fails as a
            // missing argument would.
            if (v == "true" || v == "1") {
                args.next_level = true;
            } else if (v == "false" || v == "0") {
                args.next_level = false;
            } else {
                return std::nullopt;
            }
            have_level = true;
        }
    }
    if (!(have_path && have_level)) {
        CPE_LOG(kLog, 1, "there is no correct parameter for GetParameterNames\n");
        return std::nullopt;
    }
    return args;
}

// The entries of the answer; 0 or a fault code.
int list_names(const Arguments& args, cwmp::rpc::NameList& out) REQUIRES(tree_lock) {
    // An empty path means the top: with NextLevel only the single entry "InternetGatewayDevice.",
    // otherwise the whole tree from root with an empty prefix.
    if (args.path.empty()) {
        CPE_LOG(kLog, 4, "parameter path at top level\n");
        if (args.next_level) return add_info(out, "InternetGatewayDevice.", root.rw >= 1) ? 0 : fault::InternalError;
        return get_param_obj_path(&root, "", out);
    }
    if (args.path.back() == '.') {
        CPE_LOG(kLog, 4, "parameter path is partial path\n");
        const cwmp::datamodel::Found found = param_search(args.path.c_str());
        if (found.obj == nullptr) {
            CPE_LOG(kLog, 1, "partial path search parameter path failure\n");
            return fault::InvalidParameterName;
        }
        const TR_obj& obj = *found.obj;
        if (args.next_level) {
            if (!add_params(out, obj, args.path)) return fault::InternalError;
            for (const TR_obj* c = obj.child.get(); c != nullptr; c = c->next.get()) {
                // Only a template in the first child position is skipped here, unlike
                // get_param_obj_path, which drops templates anywhere in a level.
                if (c == obj.child.get() && is_template(*c)) continue;
                if (!add_info(out, args.path + c->name + ".", object_writable(*c))) return fault::InternalError;
            }
            return 0;
        }
        // Without NextLevel the object itself comes first, then its parameters, then every level
        // beneath it.
        if (!add_info(out, args.path, object_writable(obj)) || !add_params(out, obj, args.path)) return fault::InternalError;
        return get_param_obj_path(obj.child.get(), args.path, out);
    }
    CPE_LOG(kLog, 4, "ACS request parameter path is full path\n");
    const cwmp::datamodel::Found found = param_search(args.path.c_str());
    if (found.param == nullptr) {
        CPE_LOG(kLog, 1, "full path search parameter path failure\n");
        return fault::InvalidParameterName;
    }
    // A full parameter name with NextLevel true is refused with 9003 rather than ignored.
    if (args.next_level) return fault::InvalidArguments;
    return add_info(out, args.path, found.param->rw >= 1) ? 0 : fault::InternalError;
}

}  // namespace

int get_param_obj_path(TR_obj* obj, const std::string& prefix, cwmp::rpc::NameList& out) {
    // One level: each object with its parameters (templates left out), then
    // each object's children, starting with the last object.
    std::vector<TR_obj*> level;
    for (TR_obj* o = obj; o != nullptr; o = o->next.get()) {
        if (!is_template(*o)) level.push_back(o);
    }
    std::vector<std::string> paths;
    paths.reserve(level.size());
    for (TR_obj* o : level) {
        paths.push_back(prefix + o->name + ".");
        if (!add_info(out, paths.back(), object_writable(*o)) || !add_params(out, *o, paths.back()))
            return fault::InternalError;
    }
    // Walks the level backwards: for siblings A and B the output is A., A's parameters, B., B's
    // parameters, then B's subtree, then A's subtree.
    for (std::size_t i = level.size(); i-- > 0;) {
        const int rc = get_param_obj_path(level[i]->child.get(), paths[i], out);
        if (rc != 0) return rc;
    }
    return 0;
}

int process_getparamname(cwmp::xml::Node* method) {
    cwmp::rpc::Answer answer = cwmp::rpc::begin_answer("GetParameterNamesResponse");
    // -1 here means no answer at all is built.
    if (!answer) return -1;
    cwmp::rpc::NameList out;
    out.list = x::new_element(answer.method, "ParameterList");
    if (out.list == nullptr) return -1;
    x::set_attr(out.list, "xsi:type", "SOAP-ENC:Array");

    const auto args = read_arguments(method);
    // Arguments that cannot be read are answered with 9005, not 9003.
    const int code = args ? list_names(*args, out) : fault::InvalidParameterName;
    if (code != 0) {
        CPE_LOG(kLog, 1, "Get param names fault, then generate soap fault\n");
        return cwmp::rpc::answer_fault(answer, "GetParameterNames", code) != nullptr ? 0 : -1;
    }
    // The collected text becomes one child of ParameterList; with no entries nothing is attached
    // and the arrayType reads [0].
    if (!out.wire.empty() && x::add_wire_text(out.list, std::move(out.wire)) == nullptr) return -1;
    x::set_attr(out.list, "SOAP-ENC:arrayType", "cwmp:ParameterInfoStruct[" + std::to_string(out.count) + "]");
    return 0;
}
