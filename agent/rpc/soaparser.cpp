#include "rpc/soaparser.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "rpc/soap_fault.h"
#include "rpc/soapgen.h"
#include "runtime/logger.h"

cwmp::xml::Tree xmltop;
cwmp::rpc::EnvelopeTable envelope_table;
std::int16_t hold_req_val = 0;
int cpe_env_num = 0;

namespace {

constexpr cwmp::LogSite kLog{8, "soaparser.c"};

enum class Lock : bool { No, Tree };
enum class Count : bool { No, Yes };

struct MethodEntry {
    std::string_view name;
    Lock lock;
    Count count;
    cwmp::rpc::MethodHandler handler;
};

// The requests and responses the agent understands. Which methods run under
// tree_lock and which take a place among the ACS's MaxEnvelopes is fixed
// here; the handlers are installed by their modules.
std::array<MethodEntry, 16>& methods() {
    static std::array<MethodEntry, 16> table{{
        {"InformResponse", Lock::No, Count::No, {}},
        {"Download", Lock::No, Count::Yes, {}},
        {"SetParameterValues", Lock::Tree, Count::Yes, {}},
        {"GetParameterValues", Lock::Tree, Count::Yes, {}},
        {"Reboot", Lock::No, Count::Yes, {}},
        {"GetRPCMethods", Lock::No, Count::Yes, {}},
        {"GetParameterNames", Lock::Tree, Count::Yes, {}},
        {"SetParameterAttributes", Lock::Tree, Count::Yes, {}},
        {"GetParameterAttributes", Lock::Tree, Count::Yes, {}},
        {"AddObject", Lock::Tree, Count::Yes, {}},
        {"DeleteObject", Lock::Tree, Count::Yes, {}},
        {"TransferCompleteResponse", Lock::No, Count::No, {}},
        {"Upload", Lock::No, Count::Yes, {}},
        {"FactoryReset", Lock::No, Count::No, {}},
        {"ScheduleInform", Lock::No, Count::Yes, {}},
        {"Fault", Lock::No, Count::No, {}},
    }};
    return table;
}

std::function<void()>& inform_response_followup() {
    static std::function<void()> step;
    return step;
}

// Its outcome never changes the dispatch result.
void run_inform_response_followup() {
    if (!inform_response_followup()) return;
    try {
        inform_response_followup()();
    } catch (const std::exception& e) {
        CPE_LOG(kLog, 1, "InformResponse follow-up failed: %s\n", e.what());
    }
}

MethodEntry* find_method(std::string_view name) {
    auto& table = methods();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const MethodEntry& e) { return e.name == name; });
    return it != table.end() ? &*it : nullptr;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool contains(const char* name, const char* part) {
    return name != nullptr && std::strstr(name, part) != nullptr;
}

// Comments, CDATA sections and declarations come out of the parser as
// elements named "!..." or "?..."; they are never part of the envelope's
// structure, even when their text holds a colon.
bool is_markup(const char* name) { return name != nullptr && (name[0] == '!' || name[0] == '?'); }

cwmp::xml::Node* find_envelope(cwmp::xml::Node* top) {
    cwmp::xml::Node* n = top;
    do {
        n = cwmp::xml::find_element(n, top, ":Envelope", nullptr, nullptr, true);
    } while (n != nullptr && is_markup(cwmp::xml::name(n)));
    return n;
}

// HoldRequests is an xsd:boolean; a number is read as a decimal value.
std::int16_t hold_requests_value(std::string_view v) {
    if (v == "true") return 1;
    if (v == "false") return 0;
    const int n = cwmp::text::to_int(v);
    return static_cast<std::int16_t>(std::clamp(n, -32768, 32767));
}

// The one envelope of the message: its SOAP header and method element.
cwmp::rpc::Envelope locate_envelope(cwmp::xml::Node* top) {
    cwmp::rpc::Envelope found;
    cwmp::xml::Node* env = find_envelope(top);
    if (env == nullptr) return found;
    cwmp::xml::Node* node = mxmlGetFirstChild(env);
    while (node != nullptr) {
        const char* nm = cwmp::xml::name(node);
        if (is_markup(nm)) {
            node = mxmlGetNextSibling(node);
        } else if (contains(nm, ":Header")) {
            found.head = node;
            node = mxmlGetNextSibling(node);
        } else if (contains(nm, ":Body")) {
            CPE_LOG(kLog, 4, "Find Body\n");
            node = mxmlGetFirstChild(node);
        } else if (contains(nm, ":")) {
            found.method = node;
            break;
        } else {
            node = mxmlGetFirstChild(node);
        }
    }
    return found;
}

int parse_message(std::string_view text) {
    // The received text ends at its NUL.
    text = text.substr(0, text.find('\0'));

    std::string work;
    if (text.find("<?xml") == std::string_view::npos) {
        const std::size_t lt = text.find('<');
        if (lt == std::string_view::npos) {
            CPE_LOG(kLog, 1, "XML FORMAT ERROR: Can't Find <?xml>\n");
            return -1;
        }
        work = "<?xml version=\"1.0\" ?>";
        work += text.substr(lt);
    } else {
        work = text;
    }

    if (filter(work) != 0) {
        CPE_LOG(kLog, 1, "filter() failed.\n");
        return -1;
    }

    auto parsed = cwmp::xml::parse(work, cwmp::xml::Content::Opaque);
    if (!parsed) {
        CPE_LOG(kLog, 1, "mxmlloadstring: unable get enough memory\n");
        return -1;
    }
    xmltop = std::move(parsed->top);
    envelope_table.p[0] = locate_envelope(xmltop.get());
    return 0;
}

constexpr std::string_view kSoapEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";

// The namespace the prefix of an element's name stands for, as declared on
// the element or one of its ancestors; nullopt when none declares it.
std::optional<std::string_view> namespace_of(cwmp::xml::Node* element) {
    const char* nm = cwmp::xml::name(element);
    const char* colon = nm != nullptr ? std::strchr(nm, ':') : nullptr;
    if (colon == nullptr) return std::nullopt;
    const std::string attr = "xmlns:" + std::string(nm, static_cast<std::size_t>(colon - nm));
    for (cwmp::xml::Node* n = element; n != nullptr; n = mxmlGetParent(n)) {
        if (!cwmp::xml::is_element(n)) continue;
        if (const char* v = mxmlElementGetAttr(n, attr.c_str())) return std::string_view(v);
    }
    return std::nullopt;
}

constexpr int kSameVersion = -2;  // the message does not say: the version stays
constexpr int kUnknownVersion = -1;

// The CWMP version a message is written in, from its method element's
// namespace (for a SOAP Fault, that of the CWMP fault in its detail).
int message_version(cwmp::xml::Node* method, std::string_view method_name) {
    const auto ns = namespace_of(method);
    if (!ns) return kSameVersion;  // an undeclared prefix is read as it always was
    if (const int v = cwmp::rpc::cwmp_version_of(*ns); v >= 0) return v;
    if (*ns == kSoapEnvNs && method_name == "Fault") {
        cwmp::xml::Node* fault = cwmp::xml::find_element(method, method, ":Fault", nullptr, nullptr, true);
        while (fault != nullptr && is_markup(cwmp::xml::name(fault)))
            fault = cwmp::xml::find_element(fault, method, ":Fault", nullptr, nullptr, true);
        const auto inner = fault != nullptr ? namespace_of(fault) : std::nullopt;
        const int v = inner ? cwmp::rpc::cwmp_version_of(*inner) : -1;
        return v >= 0 ? v : kSameVersion;
    }
    return kUnknownVersion;
}

int dispatch(cwmp::xml::Node* method) {
    const char* element = cwmp::xml::name(method);
    const char* colon = element != nullptr ? std::strchr(element, ':') : nullptr;
    if (colon == nullptr) {
        CPE_LOG(kLog, 1, "No method element with a prefix in the envelope\n");
        return -1;
    }
    const char* method_name = colon + 1;
    CPE_LOG(kLog, 4, "Method name : %s\n", method_name);

    // The answers speak the version of the ACS's message; a namespace the
    // agent does not know makes the method one it does not support.
    const int version = message_version(method, method_name);
    MethodEntry* entry = find_method(method_name);
    if (version >= 0) {
        cwmp::rpc::set_cwmp_version(version);
    } else if (version == kUnknownVersion) {
        CPE_LOG(kLog, 1, "%s in an unknown namespace: %s\n", method_name,
                std::string(namespace_of(method).value_or("")).c_str());
        entry = nullptr;
    }
    if (entry != nullptr && entry->handler) {
        if (entry->name == "SetParameterValues") CPE_LOG(kLog, 4, "PROCESS set parameter value\n");
        int rc;
        if (entry->lock == Lock::Tree) {
            // Held for the whole handler, device-function calls included.
            cwmp::MutexLock lk(tree_lock);
            rc = entry->handler(method);
        } else {
            rc = entry->handler(method);
        }
        if (rc != 0) return -1;
        if (entry->count == Count::Yes) ++cpe_env_num;
        if (entry->name == "InformResponse") run_inform_response_followup();
        return 0;
    }

    CPE_LOG(kLog, 4, "CPE can't support this RPC method at present, will generate soap fault\n");
    if (gen_method_fault(xmlroot.get(), method_name, cwmp::rpc::fault::MethodNotSupported) ==
        nullptr)
        return -1;
    ++cpe_env_num;
    return 0;
}

}  // namespace

int filter(std::string& text) {
    try {
        const std::size_t first = text.find('<');
        const std::size_t last = text.rfind('>');
        if (first == std::string::npos || last == std::string::npos || last < first) {
            text.clear();
            return 0;
        }
        std::string out;
        out.reserve(last - first + 1);
        std::size_t i = first;
        while (i <= last) {
            const char c = text[i++];
            out += c;
            if (c != '>') continue;
            // The run up to the next '<' goes only when it is nothing but
            // white space: a value ending in a blank stays whole.
            std::size_t end = text.find('<', i);
            if (end == std::string::npos || end > last) end = last + 1;
            const std::string_view run(text.data() + i, end - i);
            if (!std::all_of(run.begin(), run.end(), is_space)) out += run;
            i = end;
        }
        text = std::move(out);
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int get_head_method(std::string_view text) {
    cwmp::rpc::drop_xmltop();
    try {
        return parse_message(text);
    } catch (const std::exception&) {
        cwmp::rpc::drop_xmltop();
        CPE_LOG(kLog, 1, "mxmlloadstring: unable get enough memory\n");
        return -1;
    }
}

void process_soap_head(cwmp::xml::Node* header) {
    have_soap_head = 0;
    cwmp::rpc::set_header_id("");
    hold_req_val = 0;
    if (header == nullptr) return;

    have_soap_head = 1;
    CPE_LOG(kLog, 4, "Have SOAP Header\n");
    for (cwmp::xml::Node* c = mxmlGetFirstChild(header); c != nullptr; c = mxmlGetNextSibling(c)) {
        const char* nm = cwmp::xml::name(c);
        if (is_markup(nm)) continue;
        if (contains(nm, ":ID")) {
            cwmp::rpc::set_header_id(cwmp::xml::text(c));
        } else if (contains(nm, ":HoldRequests")) {
            hold_req_val = hold_requests_value(cwmp::xml::text(c));
        }
    }
}

int process_method(cwmp::xml::Node* method) {
    if (method == nullptr) return -1;
    try {
        return dispatch(method);
    } catch (const std::exception& e) {
        CPE_LOG(kLog, 1, "Method handler failed: %s\n", e.what());
        return -1;
    }
}

namespace cwmp::rpc {

bool register_method(std::string_view name, MethodHandler handler) {
    MethodEntry* entry = find_method(name);
    if (entry == nullptr) return false;
    entry->handler = std::move(handler);
    return true;
}

void set_inform_response_followup(std::function<void()> step) {
    inform_response_followup() = std::move(step);
}

void drop_xmltop() {
    envelope_table = {};
    xmltop.reset();
}

}  // namespace cwmp::rpc
