/*
 * Turns model text into ParamSpec and ObjSpec entries indexed by pool function number. Fields are
 * cut in place by writing NULs into the Model's own copy of the text, so every spec string points
 * into text_. Parsing runs in three passes. First come the lines. Then come the instance entries,
 * sorted by table into contiguous ranges. Last, the function names are built in names_ and pointed
 * at only after names_ stops growing. lists_ copies each table as an instance-list spec whose name
 * follows the table's name in names_.
 */
#include "model.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace cwmp::narv {
namespace {

// This is the upper bound for a table's maximum instance count.
constexpr int kMaxTableSize = 65535;  // the agent passes an array of max int32

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A path of names and placeholders "{0}".."{3}" separated by dots: as
// params.cpp resolves it. trailing_dot: whether it must end with "." (an
// object) or must not (a parameter).
bool valid_template(std::string_view t, bool trailing_dot) {
    // Allows at most 255 characters, and a trailing dot only when trailing_dot asks for one. For
    // example, "Device.{0}.Name" is a valid parameter and "Device.{0}." a valid object.
    if (t.empty() || t.size() > 255 || (t.back() == '.') != trailing_dot) return false;
    std::string_view rest = trailing_dot ? t.substr(0, t.size() - 1) : t;
    for (;;) {
        const auto dot = rest.find('.');
        const std::string_view seg = rest.substr(0, dot);
        // Only exactly "{0}" to "{3}" counts as a placeholder; "{4}" fails because braces are not
        // name characters.
        const bool slot = seg.size() == 3 && seg[0] == '{' && seg[1] >= '0' && seg[1] <= '3' && seg[2] == '}';
        if (seg.empty() || (!slot && !std::all_of(seg.begin(), seg.end(), name_char))) return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

std::optional<long long> number(std::string_view s, long long lo, long long hi) {
    long long v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Accepts only whole-string decimals within lo..hi; from_chars also refuses a leading '+'.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
    // Refuses a leading zero, so "07" fails while "0" is accepted.
    if (s.size() > 1 && s.front() == '0') return std::nullopt;  // one spelling per number
    return v;
}

// Splits a line at tabs into at most n fields, the last one taking the rest.
std::vector<std::string_view> fields(std::string_view line, std::size_t n) {
    // For example, "t\t2\t10\tad\tA.{0}." with n=5 gives five fields. With fewer tabs it gives
    // fewer fields, which callers reject by count.
    std::vector<std::string_view> out;
    while (out.size() + 1 < n) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        out.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    out.push_back(line);
    return out;
}

// Undoes the state file's escaping ("\\\\", "\\n", "\\r", "\\t") in place;
// the result is never longer.
std::size_t unescape_in_place(char* p, std::size_t n) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A backslash before any other character yields that character; a lone trailing backslash
        // is kept as is.
        if (p[i] == '\\' && i + 1 < n) {
            const char c = p[++i];
            // w never passes i, so writes never overtake unread bytes.
            p[w++] = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            p[w++] = p[i];
        }
    }
    return w;
}

// Returns string literals, so spec defaults pointing here stay valid.
const char* zero_of(char type) {
    switch (type) {
    case 'i':
    case 'u':
    case 'b': return "0";
    case 'd': return "0001-01-01T00:00:00Z";
    default: return "";
    }
}

// Builds a state-backed spec; numeric ranges are set for 'b', 'u' and 'i', and stay zero from s{}
// for the other types.
ParamSpec value_spec(char type, bool writable, bool secret, int max_len, const char* key) {
    ParamSpec s{};
    s.type = type;
    s.writable = writable;
    s.secret = secret;
    s.back = Back::State;
    s.calc = Calc::None;
    s.key = key;
    s.def = zero_of(type);
    s.max_len = max_len;
    s.fmt = type == 'd' ? Fmt::DateTime : type == 'B' ? Fmt::Base64 : Fmt::None;
    switch (type) {
    case 'b': s.lo = 0; s.hi = 1; break;
    case 'u': s.lo = 0; s.hi = 4294967295LL; break;
    case 'i': s.lo = -2147483648LL; s.hi = 2147483647LL; break;
    default: break;
    }
    return s;
}

// Holds an instance entry until all lines are read, since its table line may come later in the
// file.
struct Pending {
    int table;
    const char* suffix;
    const char* def;
};

}  // namespace

std::unique_ptr<const Model> Model::parse(std::string text, PoolSize pool, std::string& error) {
    std::unique_ptr<Model> m(new Model);
    m->text_ = std::move(text);
    std::vector<Pending> pending;
    // Specs point into text_ from here on, so text_ must never be resized again.
    char* const base = m->text_.data();
    const std::size_t size = m->text_.size();
    std::size_t pos = 0;
    int lineno = 0;
    // Returns nullptr with the message prefixed by the current line number.
    auto fail = [&](std::string_view why) {
        error = "line " + std::to_string(lineno) + ": " + std::string(why);
        return nullptr;
    };
    while (pos < size) {
        ++lineno;
        std::size_t end = m->text_.find('\n', pos);
        if (end == std::string::npos) end = size;
        std::size_t len = end - pos;
        if (len > 0 && base[pos + len - 1] == '\r') --len;
        char* line_start = base + pos;
        const std::string_view line(line_start, len);
        // After the last line pos can exceed size, which ends the loop.
        pos = end + 1;
        if (lineno == 1) {
            // The first line must be the magic line.
            if (line != kModelMagic) return fail("not a model file (the first line must be #NARVMODEL1)");
            continue;
        }
        if (line.empty() || line.front() == '#') continue;
        // A NUL inside a line would cut its fields short.
        if (line.find('\0') != std::string_view::npos) return fail("a NUL character");
        // Every field becomes a terminated text where its tab or line end was.
        const auto cut = [&](std::string_view f) {
            char* p = const_cast<char*>(f.data());
            p[f.size()] = '\0';
            return static_cast<const char*>(p);
        };
        if (line.size() < 2 || line[1] != '\t') return fail("unknown line");
        const char kind = line[0];
        if (kind == 'p' || kind == 'c') {
            // A 'p' line holds kind, index, type, flags, length limit and template. A 'c' line
            // holds kind, index and template.
            const auto f = fields(line, kind == 'p' ? 6 : 3);
            if (f.size() != (kind == 'p' ? 6u : 3u)) return fail("missing fields");
            const auto index = number(f[1], 0, pool.params - 1);
            if (!index) return fail("parameter index beyond the pool of " + std::to_string(pool.params));
            const auto i = static_cast<std::size_t>(*index);
            // A non-null func marks an index as taken; the resize leaves gaps with a null func.
            if (i < m->params_.size() && m->params_[i].func != nullptr) return fail("parameter index used twice");
            if (m->params_.size() <= i) m->params_.resize(i + 1);
            ParamSpec spec{};
            if (kind == 'p') {
                const std::string_view type = f[2];
                if (type.size() != 1 || std::string_view("siubdB").find(type[0]) == std::string_view::npos)
                    return fail("unknown type");
                bool writable = false, secret = false;
                // The flags may combine 'w' and 's' in any order, and "-" alone means neither.
                for (const char c : f[3]) {
                    if (c == 'w')
                        writable = true;
                    else if (c == 's')
                        secret = true;
                    else if (c != '-')
                        return fail("unknown flag");
                }
                const auto max_len = number(f[4], 0, 255);
                if (!max_len) return fail("length limit outside 0..255");
                if (!valid_template(f[5], false)) return fail("malformed parameter template");
                spec = value_spec(type[0], writable, secret, static_cast<int>(*max_len), cut(f[5]));
            } else {
                if (!valid_template(f[2], true)) return fail("malformed table template");
                // Makes a read-only unsigned count, computed from the instances under the
                // template.
                spec = value_spec('u', false, false, 255, cut(f[2]));
                spec.back = Back::Calc;
                spec.calc = Calc::Count;
            }
            cut(f[1]);
            // The empty name marks the slot as used until the real name is set after the loop.
            spec.func = "";  // named below
            m->params_[i] = spec;
        } else if (kind == 't') {
            const auto f = fields(line, 5);
            if (f.size() != 5) return fail("missing fields");
            const auto index = number(f[1], 0, pool.tables - 1);
            if (!index) return fail("table index beyond the pool of " + std::to_string(pool.tables));
            const auto i = static_cast<std::size_t>(*index);
            if (i < m->tables_.size() && m->tables_[i].func != nullptr) return fail("table index used twice");
            const auto max = number(f[2], 1, kMaxTableSize);
            if (!max) return fail("maximum outside 1.." + std::to_string(kMaxTableSize));
            bool add = false, del = false;
            for (const char c : f[3]) {
                if (c == 'a')
                    add = true;
                else if (c == 'd')
                    del = true;
                else if (c != '-')
                    return fail("unknown flag");
            }
            if (!valid_template(f[4], true)) return fail("malformed table template");
            // Grows the table vector only after every field has been checked.
            if (m->tables_.size() <= i) m->tables_.resize(i + 1);
            m->tables_[i] = ObjSpec{"", ObjKind::AddDelete, cut(f[4]), static_cast<int>(*max), 0, 0, 0, 0, add, del};
        } else if (kind == 'n') {
            // An 'n' line holds kind, table index, suffix and escaped default value.
            const auto f = fields(line, 4);
            if (f.size() != 4) return fail("missing fields");
            const auto index = number(f[1], 0, pool.tables - 1);
            if (!index) return fail("table index beyond the pool of " + std::to_string(pool.tables));
            const std::string_view suffix = f[2];
            // The suffix must be a plain relative path with no placeholder.
            if (!valid_template(suffix, false) || suffix.find('{') != std::string_view::npos)
                return fail("malformed instance entry");
            const std::string_view def = f[3];
            char* d = const_cast<char*>(def.data());
            const std::size_t n = unescape_in_place(d, def.size());
            // Unescaping never lengthens the text, so d[n] lies inside the field or on its end
            // byte.
            d[n] = '\0';
            // The table may not exist yet; this is checked after all lines are read.
            pending.push_back({static_cast<int>(*index), cut(suffix), d});
        } else if (kind == 'w') {
            const std::string_view name = line.substr(2);
            if (!valid_template(name, false) || name.find('{') != std::string_view::npos)
                return fail("malformed WAN address name");
            // A later 'w' line replaces an earlier one.
            m->wan_ = std::string(name);
        } else {
            return fail("unknown line");
        }
    }
    if (lineno == 0) {
        error = "line 1: empty file";
        return nullptr;
    }
    // Instance entries grouped by their table.
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.table < b.table; });
    // The stable sort keeps file order within each table. For example, entries for tables 2, 0, 2
    // become 0, 2, 2, giving table 0 start 0 and count 1, and table 2 start 1 and count 2.
    for (const Pending& p : pending) {
        if (static_cast<std::size_t>(p.table) >= m->tables_.size() ||
            m->tables_[static_cast<std::size_t>(p.table)].func == nullptr) {
            error = "instance entry " + std::string(p.suffix) + " of table " + std::to_string(p.table) +
                    ", which the model does not define";
            return nullptr;
        }
        ObjSpec& t = m->tables_[static_cast<std::size_t>(p.table)];
        if (t.tmpl_count == 0) t.tmpl_start = static_cast<int>(m->entries_.size());
        ++t.tmpl_count;
        m->entries_.push_back({p.suffix, p.def});
    }
    // The function names, for the journal and for injected failures: all
    // written first, pointed at once the text no longer grows.
    std::vector<std::size_t> param_at(m->params_.size()), table_at(m->tables_.size());
    // Records offsets rather than pointers, because appending may reallocate names_.
    const auto add_name = [&m](const char* stem, std::size_t i) {
        const std::size_t at = m->names_.size();
        m->names_ += stem + std::to_string(i);
        m->names_ += '\0';
        return at;
    };
    for (std::size_t i = 0; i < m->params_.size(); ++i) {
        if (m->params_[i].func != nullptr) param_at[i] = add_name("narv_gen_p", i);
    }
    for (std::size_t i = 0; i < m->tables_.size(); ++i) {
        if (m->tables_[i].func == nullptr) continue;
        table_at[i] = add_name("narv_gen_obj", i);
        (void)add_name("narv_gen_inst", i);
    }
    // Takes the pointer only now that names_ no longer grows.
    const char* names = m->names_.c_str();
    for (std::size_t i = 0; i < m->params_.size(); ++i) {
        if (m->params_[i].func != nullptr) m->params_[i].func = names + param_at[i];
    }
    m->lists_.resize(m->tables_.size());
    for (std::size_t i = 0; i < m->tables_.size(); ++i) {
        ObjSpec& t = m->tables_[i];
        if (t.func == nullptr) continue;
        t.func = names + table_at[i];
        m->lists_[i] = t;
        m->lists_[i].kind = ObjKind::List;
        // For "narv_gen_obj3\0narv_gen_inst3\0", skipping the first name and its NUL reaches
        // "narv_gen_inst3".
        m->lists_[i].func = t.func + std::char_traits<char>::length(t.func) + 1;
    }
    return m;
}

const ParamSpec* Model::param(int index) const {
    // An index out of range or left unused gives nullptr.
    if (index < 0 || static_cast<std::size_t>(index) >= params_.size()) return nullptr;
    const ParamSpec& s = params_[static_cast<std::size_t>(index)];
    return s.func != nullptr ? &s : nullptr;
}

const ObjSpec* Model::table(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= tables_.size()) return nullptr;
    const ObjSpec& t = tables_[static_cast<std::size_t>(index)];
    return t.func != nullptr ? &t : nullptr;
}

// Answers for narv_gen_inst, using the List copy of the table.
const ObjSpec* Model::list(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= lists_.size()) return nullptr;
    const ObjSpec& t = lists_[static_cast<std::size_t>(index)];
    return t.func != nullptr ? &t : nullptr;
}

}  // namespace cwmp::narv
