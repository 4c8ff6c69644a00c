/*
 * Runs the parameter, instance-list and add/delete calls for specs from the shipped table and from
 * an imported model. Each call can be overridden by an injected result. It opens a Session on the
 * state, then fills a spec's key pattern with instance numbers from locate. It reads or writes
 * through the spec's backing: a state key, a store item, a line of a diagnostic or STUN file, or a
 * computed value. Every call is journaled. config_param maps instance-free key patterns to the
 * writable, non-secret state parameters that configuration files may carry.
 */
#include "params.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "announce.h"
#include "core.h"
#include "generic.h"
#include "narv.h"
#include "values.h"

namespace cwmp::narv {
namespace {

#define NARV_TABLE_DATA
#include "narv_table.inc"
#undef NARV_TABLE_DATA

// These counts come from the sizes of the arrays in narv_table.inc.
constexpr int kParamCount = static_cast<int>(sizeof kParams / sizeof kParams[0]);
constexpr int kObjCount = static_cast<int>(sizeof kObjs / sizeof kObjs[0]);
constexpr int kTemplateCount = static_cast<int>(sizeof kTemplates / sizeof kTemplates[0]);

bool is_text(char type) { return type == 's' || type == 'd' || type == 'B'; }

struct Resolved {
    std::string key;
    std::string must_exist;  // prefix of the deepest instance held by the device
};

// Fills the placeholders of a key pattern from locate; nullopt when a slot
// that the pattern needs holds no instance number.
std::optional<Resolved> resolve(const char* pattern, const int* locate) {
    static constexpr int zeros[4] = {0, 0, 0, 0};
    if (locate == nullptr) locate = zeros;
    Resolved r;
    const std::string_view p(pattern);
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if ((c == '{' || c == '<') && i + 2 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '3' &&
            p[i + 2] == (c == '{' ? '}' : '>')) {
            const int n = locate[p[i + 1] - '0'];
            if (n <= 0) return std::nullopt;
            r.key += std::to_string(n);
            if (c == '{') r.must_exist = r.key + ".";
            i += 2;
        } else {
            r.key += c;
        }
    }
    return r;
}

// A pattern without a "{n}" slot needs no instance to exist.
bool exists(const State& s, const Resolved& r) { return r.must_exist.empty() || s.has_prefix(r.must_exist); }

const char* diag_file(unsigned which) {
    switch (which) {
    case 0: return "/http_dldiag.info";
    case 1: return "/http_uldiag.info";
    // Item 0 gives the download file and 1 the upload file; any other item falls to this one.
    default: return "/udpechodiag.info";
    }
}

std::optional<std::string> line_file_path(const ParamSpec& spec) {
    if (spec.back == Back::Diag) return diag_dir() + diag_file(spec.item);
    // Any back other than Diag gets stun.conf; only Diag and Stun specs call this.
    if (auto d = agent_conf_dir()) return *d + "stun.conf";
    return std::nullopt;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // For example, "a\nb" gives only "a".
        if (nl == std::string_view::npos) break;  // a last line without line feed is not a line
        lines.emplace_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The lines a line file holds until the agent writes it.
std::vector<std::string> default_lines(const ParamSpec& spec) {
    std::vector<std::string> lines;
    // An item with no line-file entry has no defaults.
    if (spec.item >= static_cast<unsigned>(kLineFileCount)) return lines;
    for (int i = 0; i < kLineCounts[spec.item]; ++i) lines.emplace_back(kLineDefaults[spec.item][i]);
    return lines;
}

// The value of a line; a file the agent has not written yet, or a line it
// lacks, reads as the line's default.
std::optional<std::string> read_line(const ParamSpec& spec) {
    std::vector<std::string> lines;
    if (const auto path = line_file_path(spec)) {
        if (const auto text = file::read_all(*path)) lines = split_lines(*text);
    }
    if (spec.line < 1) return std::nullopt;
    const auto at = static_cast<std::size_t>(spec.line) - 1;
    if (at < lines.size()) return lines[at];
    const auto defaults = default_lines(spec);
    if (at < defaults.size()) return defaults[at];
    return std::nullopt;
}

// Replaces one line; a missing file is made from the defaults, and a short
// one is completed with them, so the agent finds every line it expects.
bool write_line(const ParamSpec& spec, const std::string& value) {
    const auto path = line_file_path(spec);
    if (!path || spec.line < 1) return false;
    std::vector<std::string> lines;
    if (const auto text = file::read_all(*path)) lines = split_lines(*text);
    const auto defaults = default_lines(spec);
    // Longer files are kept whole; only missing lines come from the defaults.
    for (std::size_t i = lines.size(); i < defaults.size(); ++i) lines.push_back(defaults[i]);
    const auto at = static_cast<std::size_t>(spec.line) - 1;
    // Fails for a line beyond both the file and the defaults.
    if (at >= lines.size()) return false;
    lines[at] = value;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    // stun.conf holds the STUN password: readable by its owner only.
    return write_file_atomic(*path, out, spec.back == Back::Stun ? 0600 : 0644);
}

// Formats the local time without a zone suffix.
std::string local_time_text() {
    const std::time_t t = static_cast<std::time_t>(now_seconds());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

std::string conn_req_url(const State& s) {
    std::string host = "0.0.0.0";
    if (const auto name = wan_address_param(s)) {
        if (const std::string* ip = s.get(*name)) host = *ip;
    }
    store::Session st;
    int port = st.read_i32(store::kConnReqPort, 0);
    // A stored port outside 1..65535 falls back to the default.
    if (port <= 0 || port > 65535) port = kDefaultConnReqPort;
    // An IPv6 address goes in brackets, as a URL writes it.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port) + "/0";
}

// The value as text (numbers in decimal); nullopt when it cannot be had.
std::optional<std::string> read_value(const ParamSpec& spec, Session& session, const int* locate) {
    switch (spec.back) {
    case Back::Const: return std::string(spec.def);
    case Back::State: {
        // A missing value of an existing instance reads as the default; a vanished instance gives
        // nullopt.
        const auto r = resolve(spec.key, locate);
        if (!r) return std::nullopt;
        if (const std::string* v = session.state().get(r->key)) return *v;
        if (!exists(session.state(), *r)) return std::nullopt;
        return std::string(spec.def);
    }
    case Back::StoreText: {
        store::Session st;
        return st.read_text(store::Item{spec.item}, 256, 0);
    }
    case Back::StoreU16: {
        store::Session st;
        return std::to_string(st.read_u16(store::Item{spec.item}, 0x8000));
    }
    case Back::StoreI32: {
        store::Session st;
        // from_wire converts the stored int according to the parameter's type.
        return std::to_string(from_wire(spec.type, st.read_i32(store::Item{spec.item}, 0)));
    }
    case Back::Diag:
    case Back::Stun: return read_line(spec);
    case Back::Calc:
        switch (spec.calc) {
        case Calc::UpTime: return std::to_string(uptime_seconds());
        case Calc::LocalTime: return local_time_text();
        case Calc::ConnReqUrl: return conn_req_url(session.state());
        case Calc::DeviceLog: return agent_log_tail(255).value_or("");
        case Calc::Count: {
            const auto r = resolve(spec.key, locate);
            if (!r || !exists(session.state(), *r)) return std::nullopt;
            // Counts the instances under the resolved key.
            return std::to_string(session.state().instances(r->key).size());
        }
        case Calc::None: break;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Matches the WAN keys whose change must be republished.
bool touches_wan(std::string_view key) {
    return key.find("WANConnectionDevice.") != std::string_view::npos &&
           (key.ends_with(".ExternalIPAddress") || key.ends_with(".ConnectionStatus") ||
            key.ends_with(".Enable"));
}

// Stores a checked value; false when the router cannot keep it.
bool store_value(const ParamSpec& spec, Session& session, const int* locate, const std::string& text) {
    switch (spec.back) {
    case Back::State: {
        const auto r = resolve(spec.key, locate);
        if (!r) return false;
        State& s = session.state();
        const std::string* current = s.get(r->key);
        // Writes only to an existing key or into an existing instance.
        if (current == nullptr && !exists(s, *r)) return false;
        // The same value again leaves the file alone (no rewrite, no sync).
        if (current == nullptr || *current != text) {
            s.set(r->key, text);
            session.touch();
            if (!session.commit()) return false;
        }
        // Publishes even when the value is unchanged.
        if (touches_wan(r->key)) publish_wan(s);
        return true;
    }
    case Back::StoreText: {
        store::Session st;
        return st.write_text(store::Item{spec.item}, text, 0);
    }
    case Back::StoreU16: {
        store::Session st;
        const auto v = number_of(spec.type, text);
        return v && st.write_u16(store::Item{spec.item}, static_cast<std::uint16_t>(*v), 0);
    }
    case Back::StoreI32: {
        store::Session st;
        const auto v = number_of(spec.type, text);
        return v && st.write_i32(store::Item{spec.item}, to_wire(*v), 0);
    }
    case Back::Diag:
    case Back::Stun: return write_line(spec, text);
    case Back::Const:
    case Back::Calc: return false;
    }
    return false;
}

// For example, ids 1, 3, 4 give "1,3,4".
std::string locate_text(const std::vector<int>& ids) {
    std::string out;
    for (const int n : ids) {
        if (!out.empty()) out += ',';
        out += std::to_string(n);
    }
    return out;
}

int read_param(const ParamSpec& spec, void* value, int* locate, std::optional<int> inj, std::string& shown) {
    Session session(Session::Access::Read);
    if (!session.ok()) return -1;
    auto text = read_value(spec, session, locate);
    if (!text) return -1;
    // Secrets always read as empty.
    if (spec.secret) text->clear();
    if (is_text(spec.type)) {
        // Clamps the length limit to 0..255, then copies the text with a terminating NUL.
        const std::string_view kept = readable_text(*text, std::clamp(spec.max_len, 0, 255));
        std::memcpy(value, kept.data(), kept.size());
        static_cast<char*>(value)[kept.size()] = '\0';
        shown = std::string(kept);
    } else {
        const auto v = number_of(spec.type, *text);
        if (!v) return -1;
        const int wire = to_wire(*v);
        std::memcpy(value, &wire, sizeof wire);
        shown = std::to_string(*v);
    }
    // An acting injected value replaces the 0 of a successful read.
    return inj.value_or(0);
}

int write_param(const ParamSpec& spec, const void* value, int* locate, std::optional<int> inj, std::string& shown) {
    if (!spec.writable) return -1;
    std::string text;
    if (is_text(spec.type)) {
        const char* p = static_cast<const char*>(value);
        // Reads at most 4096 bytes even without a terminator.
        text.assign(p, ::strnlen(p, 4096));
        // Masks secrets, so the journal never holds them.
        shown = spec.secret ? "***" : text;
        // A value that fails the checks gives -2, while a failed store gives -1.
        if (!valid_text(spec, text)) return -2;
    } else {
        int wire;
        std::memcpy(&wire, value, sizeof wire);
        const long long v = from_wire(spec.type, wire);
        shown = spec.secret ? "***" : std::to_string(v);
        if (!valid_number(spec, v)) return -2;
        text = std::to_string(v);
    }
    Session session;
    if (!session.ok()) return -1;
    // Reads the old value before storing, to tell whether the write changed anything.
    const auto old = read_value(spec, session, locate);
    if (!store_value(spec, session, locate, text)) return -1;
    int result = 0;
    // With wr_on set, wr is returned whenever the new text equals wr_on; otherwise wr is returned
    // only on a change. For example, wr=1 and rewriting the same value gives 0.
    if (spec.wr != 0) {
        if (spec.wr_on != nullptr)
            result = text == spec.wr_on ? spec.wr : 0;
        else
            result = (!old || *old != text) ? spec.wr : 0;
    }
    // Announces only actual changes.
    if (!old || *old != text) announce_change(spec, text);
    return inj.value_or(result);
}

// For example, "A.3.B.{1}.C" gives "A.#.B.#.C".
std::string generic(std::string_view key) {
    // Instance numbers and placeholders alike become "#".
    std::string out;
    while (true) {
        const auto dot = key.find('.');
        const std::string_view seg = key.substr(0, dot);
        const bool number = !seg.empty() && std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
        const bool slot = seg.size() == 3 && (seg[0] == '{' || seg[0] == '<');
        out += (number || slot) ? std::string_view("#") : seg;
        if (dot == std::string_view::npos) break;
        out += '.';
        key.remove_prefix(dot + 1);
    }
    return out;
}

}  // namespace

int param_call_spec(const ParamSpec& spec, int op, void* value, int* locate) noexcept {
    try {
        const CallScope call;
        const auto inj = injected(spec.func, op);
        std::string shown;
        int result;
        // A non-acting injection returns at once without touching any state; the call is still
        // journaled.
        if (inj && !acts(*inj)) {
            result = *inj;
            shown = "(injected)";
        } else if (value == nullptr || (op != 0 && op != 1)) {
            result = -1;
        } else if (op == 0) {
            result = read_param(spec, value, locate, inj, shown);
        } else {
            result = write_param(spec, value, locate, inj, shown);
        }
        journal(spec.func, std::to_string(op), locate, result, shown);
        return result;
    } catch (...) {
        return -1;
    }
}

int param_call(int index, int op, void* value, int* locate) noexcept {
    if (index < 0 || index >= kParamCount) return -1;
    return param_call_spec(kParams[index], op, value, locate);
}

// Writes exactly spec.max ints into array, zero after the last instance, so the caller's array
// must hold that many. A prefix that does not resolve lists no instances and still returns 0.
int inst_call_spec(const ObjSpec& spec, int* array, int* locate) noexcept {
    try {
        const CallScope call;
        if (spec.kind != ObjKind::List) return -1;
        const auto inj = injected(spec.func, 0);
        if (inj && !acts(*inj)) {
            journal(spec.func, "list", locate, *inj, "(injected)");
            return *inj;
        }
        if (array == nullptr) return -1;
        Session session(Session::Access::Read);
        if (!session.ok()) return -1;
        const auto r = resolve(spec.prefix, locate);
        std::vector<int> ids;
        if (r) ids = session.state().instances(r->key);
        // Lists at most max instances.
        if (ids.size() > static_cast<std::size_t>(spec.max)) ids.resize(static_cast<std::size_t>(spec.max));
        for (int i = 0; i < spec.max; ++i)
            array[i] = static_cast<std::size_t>(i) < ids.size() ? ids[static_cast<std::size_t>(i)] : 0;
        const int result = inj.value_or(0);
        journal(spec.func, "list", locate, result, locate_text(ids));
        return result;
    } catch (...) {
        return -1;
    }
}

int inst_call(int index, int* array, int* locate) noexcept {
    if (index < 0 || index >= kObjCount) return -1;
    return inst_call_spec(kObjs[index], array, locate);
}

// Adds a numbered instance filled from the spec's template range of entries, or deletes every key
// under one. The instance number is reported only after the state commits. An acting injected
// result replaces only a success.
int obj_call_spec(const ObjSpec& spec, std::span<const TemplateEntry> entries, int op, int* instance,
                  int* locate) noexcept {
    try {
        const CallScope call;
        if (spec.kind != ObjKind::AddDelete) return -1;
        const char* opname = op == 0 ? "add" : op == 1 ? "delete" : "?";
        const auto inj = injected(spec.func, op);
        if (inj && !acts(*inj)) {
            journal(spec.func, opname, locate, *inj, "(injected)");
            return *inj;
        }
        int result = -1;
        int number = 0;
        if (instance != nullptr && (op == 0 || op == 1)) {
            Session session;
            const auto r = resolve(spec.prefix, locate);
            if (session.ok() && r && exists(session.state(), *r)) {
                State& s = session.state();
                if (op == 0 && spec.addable) {
                    const auto ids = s.instances(r->key);
                    if (ids.size() < static_cast<std::size_t>(spec.max)) {
                        // The lowest free number, so the numbers stay in 1..max.
                        number = 1;
                        for (const int n : ids) {
                            if (n == number) ++number;
                        }
                        const std::string base = r->key + std::to_string(number) + ".";
                        const auto first = static_cast<std::size_t>(std::max(spec.tmpl_start, 0));
                        const auto count = static_cast<std::size_t>(std::max(spec.tmpl_count, 0));
                        // The template range is clamped to zero and bounded by entries.size().
                        for (std::size_t t = first; t < first + count && t < entries.size(); ++t)
                            s.set(base + entries[t].suffix, entries[t].def);
                        // An instance exists while the state holds a key under
                        // it: one whose template keeps no value gets a marker.
                        if (count == 0) s.set(base, "");
                        session.touch();
                        if (session.commit()) {
                            *instance = number;
                            // Sets *instance only after a successful commit.
                            result = spec.add_result;
                        }
                    }
                } else if (op == 1 && spec.deletable && *instance > 0) {
                    number = *instance;
                    // A delete succeeds only if at least one key was removed.
                    if (s.erase_prefix(r->key + std::to_string(number) + ".") > 0) {
                        session.touch();
                        if (session.commit()) result = spec.del_result;
                    }
                }
                if (result >= 0 && r->key.find("WANConnectionDevice.") != std::string::npos) publish_wan(s);
            }
        }
        if (result >= 0 && inj) result = *inj;
        // Journals the instance number, 0 when none was chosen.
        journal(spec.func, opname, locate, result, std::to_string(number));
        return result;
    } catch (...) {
        return -1;
    }
}

int obj_call(int index, int op, int* instance, int* locate) noexcept {
    if (index < 0 || index >= kObjCount) return -1;
    // Shipped objects use the shipped template entries.
    return obj_call_spec(kObjs[index], std::span<const TemplateEntry>(kTemplates, kTemplateCount), op, instance,
                         locate);
}

namespace {

// The writable, not secret parameters kept in the state, by their key
// pattern with instance numbers made "#".
using ConfigTable = std::map<std::string, const ParamSpec*, std::less<>>;

void add_config_params(ConfigTable& t, std::span<const ParamSpec> specs) {
    for (const ParamSpec& p : specs) {
        // emplace keeps the first spec found for each generic key.
        if (p.func != nullptr && p.back == Back::State && p.writable && !p.secret) t.emplace(generic(p.key), &p);
    }
}

}  // namespace

const ParamSpec* config_param(std::string_view key) {
    // The shipped table is built once per process.
    static const ConfigTable shipped = [] {
        ConfigTable t;
        add_config_params(t, std::span<const ParamSpec>(kParams, kParamCount));
        return t;
    }();
    const std::string g = generic(key);
    // An imported model's own parameters first; its ManagementServer keeps
    // the shipped functions.
    const ImportedModel m = imported_model();
    if (m.model) {
        static std::mutex mutex;
        static std::weak_ptr<const Model> built_for;
        static ConfigTable table;
        std::lock_guard lk(mutex);
        // Rebuilds when the model object changes; an expired weak_ptr also forces a rebuild.
        if (built_for.lock() != m.model) {
            table.clear();
            add_config_params(table, m.model->params());
            built_for = m.model;
        }
        // The imported model's parameters win over shipped ones with the same pattern.
        if (const auto it = table.find(g); it != table.end()) return it->second;
    }
    const auto it = shipped.find(g);
    return it == shipped.end() ? nullptr : it->second;
}

}  // namespace cwmp::narv

// The exported functions, one per entry of the table.
#define NARV_PARAM(fn, i) \
    extern "C" NARV_EXPORT int fn(int op, void* value, int* locate) { return cwmp::narv::param_call(i, op, value, locate); }
#define NARV_INST(fn, i) \
    extern "C" NARV_EXPORT int fn(int* array, int* locate) { return cwmp::narv::inst_call(i, array, locate); }
// Both NARV_INST and NARV_OBJ index kObjs, so an inst export and an obj export with the same i
// serve one table.
#define NARV_OBJ(fn, i) \
    extern "C" NARV_EXPORT int fn(int op, int* instance, int* locate) { return cwmp::narv::obj_call(i, op, instance, locate); }
#define NARV_TABLE_EXPORTS
#include "narv_table.inc"
#undef NARV_TABLE_EXPORTS
