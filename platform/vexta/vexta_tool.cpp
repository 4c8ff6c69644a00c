// vexta: reads and writes items of the configuration store from the shell.
//
//   vexta get ITEM [--text|--u32|--u16|--hex]
//   vexta set ITEM [--text|--u32|--u16|--hex] VALUE
//   vexta del ITEM
//   vexta list
//   vexta seed FILE          (FILE "-" reads standard input)
//   vexta reset
//
// Exit status: 0 done, 1 the store or an item could not be used (a damaged
// store among them), 2 bad usage.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "store_file.h"

namespace {

using cwmp::vexta::Items;
using cwmp::vexta::StoreFile;
using cwmp::vexta::Value;

// Both are returned as the process exit status: kExitFail when the store or an item could not be
// used, kExitUsage for a bad command line. Success returns a literal 0.
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

// Printed in full for help, for a missing command and for an unknown command. The other usage
// errors print only a one-line hint that points to "vexta help".
constexpr std::string_view kUsage =
    "usage: vexta get ITEM [--text|--u32|--u16|--hex]\n"
    "       vexta set ITEM [--text|--u32|--u16|--hex] VALUE\n"
    "       vexta del ITEM\n"
    "       vexta list\n"
    "       vexta seed FILE\n"
    "       vexta reset\n"
    "ITEM is a decimal or 0x hex number. Values: --text a text (stored with a\n"
    "terminating NUL), --u32/--u16 an integer in host byte order (decimal or\n"
    "0x hex, negative allowed), --hex raw bytes as hex digits (the default).\n"
    "A seed file holds one \"ITEM TYPE VALUE\" per line, TYPE one of text, u32,\n"
    "u16, hex; VALUE is the rest of the line without the blanks around it.\n"
    "Blank lines and lines starting with # are ignored. All items of a seed\n"
    "are written at once. The store is $CPE_ROOT/var/lib/vexta/store.\n"
    "A store file that does not decode is refused and left as it is; reset\n"
    "keeps the current file beside the store (as store.damaged, or store.old\n"
    "when it was sound) and starts an empty store.\n";

// Chooses how a value typed on the command line or in a seed becomes bytes, and how get prints a
// stored value.
enum class Type { Text, U32, U16, Hex };

// Always returns kExitUsage, so each command can simply return its result.
int usage_error(std::string_view msg, bool full_usage = false) {
    std::cerr << "vexta: " << msg << '\n';
    if (full_usage)
        std::cerr << kUsage;
    else
        std::cerr << "Run \"vexta help\" for the usage.\n";
    return kExitUsage;
}

// Takes the command-line spellings with two dashes. Seed files use the bare names, which
// type_from_name accepts.
std::optional<Type> type_from_option(std::string_view opt) {
    if (opt == "--text") return Type::Text;
    if (opt == "--u32") return Type::U32;
    if (opt == "--u16") return Type::U16;
    if (opt == "--hex") return Type::Hex;
    return std::nullopt;
}

std::optional<Type> type_from_name(std::string_view name) {
    if (name == "text") return Type::Text;
    if (name == "u32") return Type::U32;
    if (name == "u16") return Type::U16;
    if (name == "hex") return Type::Hex;
    return std::nullopt;
}

// Gives -1 for any character that is not a hex digit. Callers also compare the result against the
// base, so a decimal number rejects 'a' to 'f'.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only a prefix at the very start counts. A sign in front is not looked through here; parse_int
// strips it first.
bool has_hex_prefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Unsigned decimal or 0x hex, no sign, at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    // The prefix picks the base. "0x" with nothing after it leaves s empty and is refused below.
    unsigned base = 10;
    if (has_hex_prefix(s)) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        const int d = hex_digit(c);
        // In base 10 this refuses hex letters. For example, "1a" fails at 'a' because 10 >= 10.
        if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
        v = v * base + static_cast<unsigned>(d);
        // The bound is checked after every digit, so a long input stops early. Since every caller
        // passes a max of at most 0xffffffff, v * base can never wrap. Example with max 0xff:
        // "0x1FF" goes 1, then 31, then 511, and 511 > 255 gives nullopt.
        if (v > max) return std::nullopt;
    }
    return v;
}

// No sign is accepted, so "-1" is a bad item, while "0xffffffff" is the largest item.
std::optional<std::uint32_t> parse_item(std::string_view s) {
    const auto v = parse_unsigned(s, 0xffffffffU);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// An integer of `bits` bits: from -2^(bits-1) to 2^bits - 1, as its bit pattern.
std::optional<std::uint64_t> parse_int(std::string_view s, unsigned bits) {
    // Worked example for bits 16: umax is 0xffff and a negative value may reach 0x8000. "-1" gives
    // (~1 + 1) & 0xffff = 0xffff. "-32768" gives 0x8000. "-32769" is refused. "65535" is accepted
    // and gives the same pattern as "-1".
    const std::uint64_t umax = (std::uint64_t{1} << bits) - 1;
    const bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    const auto v = parse_unsigned(s, negative ? (umax >> 1) + 1 : umax);
    if (!v) return std::nullopt;
    return negative ? ((~*v + 1) & umax) : *v;
}

// The "0x" prefix is optional. An empty string, or "0x" alone, gives an empty value. An odd number
// of digits, as in "0x1", is refused.
std::optional<Value> parse_hex_bytes(std::string_view s) {
    if (has_hex_prefix(s)) s.remove_prefix(2);
    if (s.size() % 2 != 0) return std::nullopt;
    Value out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = hex_digit(s[i]);
        const int lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

// The bytes to store for a value given as text, or a message why not.
std::optional<Value> encode_value(Type type, std::string_view text, std::string& error) {
    switch (type) {
        case Type::Text: {
            // The text is stored as given plus one terminating NUL, so an empty text stores the
            // single byte 0.
            Value v(text.begin(), text.end());
            v.push_back(0);
            return v;
        }
        case Type::U32: {
            const auto n = parse_int(text, 32);
            if (!n) {
                error = "not a 32-bit integer: \"" + std::string(text) + "\"";
                return std::nullopt;
            }
            // The bit pattern is copied in host byte order. For example, 1 is stored as 01 00 00
            // 00 on a little-endian host.
            const auto u = static_cast<std::uint32_t>(*n);
            Value v(sizeof u);
            std::memcpy(v.data(), &u, sizeof u);  // host byte order, as the agent reads it
            return v;
        }
        case Type::U16: {
            const auto n = parse_int(text, 16);
            if (!n) {
                error = "not a 16-bit integer: \"" + std::string(text) + "\"";
                return std::nullopt;
            }
            const auto u = static_cast<std::uint16_t>(*n);
            Value v(sizeof u);
            std::memcpy(v.data(), &u, sizeof u);
            return v;
        }
        case Type::Hex: {
            auto v = parse_hex_bytes(text);
            if (!v) error = "not hex bytes (an even number of hex digits): \"" + std::string(text) + "\"";
            return v;
        }
    }
    // Reached only for a Type outside the four cases; error is left unset.
    return std::nullopt;
}

// Each byte becomes two lowercase digits. With a limit, "..." marks a cut: a 70-byte value with
// limit 64 prints 128 digits, then "...".
std::string hex_of(const Value& v, std::size_t limit = std::string::npos) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    const std::size_t n = std::min(v.size(), limit);
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[v[i] >> 4];
        out += kDigits[v[i] & 0xf];
    }
    if (n < v.size()) out += "...";
    return out;
}

// A stored value read as the agent reads an integer: the first bytes, the
// missing ones zero.
template <typename T>
T int_of(const Value& v) {
    // A shorter value is padded with zero bytes at the end. A longer one contributes only its
    // first sizeof(T) bytes. An empty value reads as 0.
    unsigned char b[sizeof(T)] = {};
    std::memcpy(b, v.data(), std::min(v.size(), sizeof b));
    T out;
    std::memcpy(&out, b, sizeof out);
    return out;
}

// The text stops at the first NUL; a value without a NUL is taken whole.
std::string text_of(const Value& v) {
    std::string s(v.begin(), v.end());
    return s.substr(0, s.find('\0'));
}

// Printable text followed by NULs only (at least one): how the agent stores texts.
bool looks_like_text(const Value& v) {
    // Worked cases: "ab\0" and "\0" are text. "ab" is not, because no NUL follows. "a\0b" is not,
    // because a non-NUL byte comes after the NUL.
    std::size_t i = 0;
    while (i < v.size() && v[i] >= 0x20 && v[i] < 0x7f) ++i;
    if (i == v.size()) return false;
    for (; i < v.size(); ++i) {
        if (v[i] != 0) return false;
    }
    return true;
}

// Only the quote and the backslash are escaped; other bytes pass through as they are.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The length checks come before the text test. So a 4-byte "abc\0" is shown as a u32, and a 3-byte
// "ab\0" is shown as text "ab". Other values show at most 64 bytes.
std::string render(const Value& v) {
    if (v.empty()) return "empty";
    if (v.size() == 4) return "u32 " + std::to_string(int_of<std::uint32_t>(v)) + " hex " + hex_of(v);
    if (v.size() == 2) return "u16 " + std::to_string(int_of<std::uint16_t>(v)) + " hex " + hex_of(v);
    if (looks_like_text(v)) return "text " + quoted(text_of(v));
    return "hex " + hex_of(v, 64);
}

// The result is always "0x" plus eight digits, which fits the 16-byte buffer.
std::string item_name(std::uint32_t item) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(item));
    return buf;
}

// The problem is reported here, so callers only need to return kExitFail on nullopt.
std::optional<Items> load(const StoreFile& store) {
    auto loaded = store.load();
    if (!loaded.items) std::cerr << "vexta: " << loaded.problem.describe(store.path()) << '\n';
    return std::move(loaded.items);
}

// All arguments are checked before the store is touched. A bad ITEM or type therefore exits 2
// whatever the state of the store, and an absent item exits 1.
int cmd_get(const StoreFile& store, const std::vector<std::string_view>& args) {
    if (args.empty() || args.size() > 2) return usage_error("get takes ITEM and an optional type");
    const auto item = parse_item(args[0]);
    if (!item) return usage_error("bad item \"" + std::string(args[0]) + "\"");
    Type type = Type::Hex;
    if (args.size() == 2) {
        const auto t = type_from_option(args[1]);
        if (!t) return usage_error("unknown type \"" + std::string(args[1]) + "\"");
        type = *t;
    }
    const auto items = load(store);
    if (!items) return kExitFail;
    const auto it = items->find(*item);
    if (it == items->end()) {
        std::cerr << "vexta: item " << item_name(*item) << " is not stored\n";
        return kExitFail;
    }
    const Value& v = it->second;
    // The requested type only changes how the bytes are read. A stored value of any length is
    // printed through text_of, int_of or hex_of.
    switch (type) {
        case Type::Text: std::cout << text_of(v) << '\n'; break;
        case Type::U32: std::cout << int_of<std::uint32_t>(v) << '\n'; break;
        case Type::U16: std::cout << int_of<std::uint16_t>(v) << '\n'; break;
        case Type::Hex: std::cout << hex_of(v) << '\n'; break;
    }
    return 0;
}

// All updates are merged into the current items in one exclusive update, so they are written
// together or not at all. Items that are not in updates keep their values.
int write_items(const StoreFile& store, const Items& updates) {
    const auto stored = store.update([&](Items& items) {
        for (const auto& [item, value] : updates) items[item] = value;
        return true;
    });
    if (!stored.items) {
        std::cerr << "vexta: " << stored.problem.describe(store.path()) << '\n';
        return kExitFail;
    }
    return 0;
}

int cmd_set(const StoreFile& store, const std::vector<std::string_view>& args) {
    // VALUE is always the last argument. With two arguments the type defaults to hex.
    if (args.size() < 2 || args.size() > 3) return usage_error("set takes ITEM, an optional type and VALUE");
    const auto item = parse_item(args[0]);
    if (!item) return usage_error("bad item \"" + std::string(args[0]) + "\"");
    Type type = Type::Hex;
    if (args.size() == 3) {
        const auto t = type_from_option(args[1]);
        if (!t) return usage_error("unknown type \"" + std::string(args[1]) + "\"");
        type = *t;
    }
    std::string error;
    auto value = encode_value(type, args.back(), error);
    // A value that does not parse counts as bad usage (exit 2), not as a store failure.
    if (!value) return usage_error(error);
    return write_items(store, Items{{*item, std::move(*value)}});
}

int cmd_del(const StoreFile& store, const std::vector<std::string_view>& args) {
    if (args.size() != 1) return usage_error("del takes ITEM");
    const auto item = parse_item(args[0]);
    if (!item) return usage_error("bad item \"" + std::string(args[0]) + "\"");
    bool found = false;
    // Returning found from the callback abandons the write when the item is absent, so deleting a
    // missing item leaves the file as it was.
    const auto stored = store.update([&](Items& items) {
        found = items.erase(*item) > 0;
        return found;
    });
    // This is checked before found. When the file could not be read, found stays false, and a
    // damaged store would otherwise be reported as a missing item.
    if (!stored.items) {
        std::cerr << "vexta: " << stored.problem.describe(store.path()) << '\n';
        return kExitFail;
    }
    if (!found) {
        std::cerr << "vexta: item " << item_name(*item) << " is not stored\n";
        return kExitFail;
    }
    return 0;
}

int cmd_list(const StoreFile& store, const std::vector<std::string_view>& args) {
    if (!args.empty()) return usage_error("list takes no argument");
    const auto items = load(store);
    if (!items) return kExitFail;
    // Items come out in ascending item order, one line each: item name, size in bytes, then the
    // rendered value.
    for (const auto& [item, value] : *items)
        std::cout << item_name(item) << ' ' << value.size() << ' ' << render(value) << '\n';
    return 0;
}

// Blanks are spaces and tabs only.
std::string_view trim_left(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Advances s past the word but not past the blanks after it. At the end of the line it returns an
// empty view.
std::string_view next_word(std::string_view& s) {
    s = trim_left(s);
    std::size_t n = 0;
    while (n < s.size() && s[n] != ' ' && s[n] != '\t') ++n;
    const auto word = s.substr(0, n);
    s.remove_prefix(n);
    return word;
}

// Parses a whole seed; nothing is applied when one line is wrong.
std::optional<Items> parse_seed(std::istream& in, const std::string& name, std::string& failure) {
    Items items;
    std::string line;
    for (unsigned lineno = 1; std::getline(in, line); ++lineno) {
        std::string_view rest(line);
        // A CR before the newline is dropped, so seed files with CRLF line endings parse the same
        // way.
        if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
        // A line is a comment only when # is its first non-blank character; a # after the item is
        // part of the value.
        if (trim_left(rest).empty() || trim_left(rest).front() == '#') continue;
        // Each failure message is prefixed with "name:lineno: ", and lines are counted from 1,
        // comments and blanks included.
        const auto where = name + ":" + std::to_string(lineno) + ": ";
        const auto item_word = next_word(rest);
        const auto item = parse_item(item_word);
        if (!item) {
            failure = where + "bad item \"" + std::string(item_word) + "\"";
            return std::nullopt;
        }
        const auto type_word = next_word(rest);
        const auto type = type_from_name(type_word);
        if (!type) {
            failure = where + "unknown type \"" + std::string(type_word) + "\" (text, u32, u16 or hex)";
            return std::nullopt;
        }
        // Columns may be aligned with any number of blanks; blanks inside a
        // text are kept.
        rest = trim_right(trim_left(rest));
        std::string error;
        auto value = encode_value(*type, rest, error);
        if (!value) {
            failure = where + error;
            return std::nullopt;
        }
        // A later line for the same item replaces an earlier one.
        items[*item] = std::move(*value);
    }
    // At the end of input getline fails without setting badbit. Only a real read error lands here.
    if (in.bad()) {
        failure = "cannot read " + name;
        return std::nullopt;
    }
    return items;
}

int cmd_seed(const StoreFile& store, const std::vector<std::string_view>& args) {
    if (args.size() != 1) return usage_error("seed takes FILE");
    const std::string name(args[0]);
    std::string failure;
    std::optional<Items> items;
    // "-" reads standard input. Any other name is opened in binary mode, so CRs reach parse_seed
    // unchanged.
    if (name == "-") {
        items = parse_seed(std::cin, "<stdin>", failure);
    } else {
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            std::cerr << "vexta: cannot open " << name << ": " << std::strerror(errno) << '\n';
            return kExitFail;
        }
        items = parse_seed(in, name, failure);
    }
    // The whole seed is parsed before anything is written. One bad line leaves the store
    // untouched, while a seed with no items still goes through update.
    if (!items) {
        std::cerr << "vexta: " << failure << '\n';
        return kExitFail;
    }
    return write_items(store, *items);
}

int cmd_reset(const StoreFile& store, const std::vector<std::string_view>& args) {
    if (!args.empty()) return usage_error("reset takes no argument");
    cwmp::vexta::Problem problem;
    const auto kept = store.reset(problem);
    if (!kept) {
        std::cerr << "vexta: " << problem.describe(store.path()) << '\n';
        return kExitFail;
    }
    // An empty name means there was no store file to keep, so nothing is printed.
    if (!kept->empty()) std::cout << "kept the previous store as " << *kept << '\n';
    return 0;
}

int run(int argc, char** argv) {
    // The help commands are answered before the store path is resolved, so they do not depend on
    // CPE_ROOT.
    if (argc < 2) return usage_error("missing command", true);
    const std::string_view cmd = argv[1];
    // args holds everything after the command, possibly nothing.
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        std::cout << kUsage;
        return 0;
    }
    const StoreFile store(cwmp::vexta::store_path());
    if (cmd == "get") return cmd_get(store, args);
    if (cmd == "set") return cmd_set(store, args);
    if (cmd == "del") return cmd_del(store, args);
    if (cmd == "list") return cmd_list(store, args);
    if (cmd == "seed") return cmd_seed(store, args);
    if (cmd == "reset") return cmd_reset(store, args);
    return usage_error("unknown command \"" + std::string(cmd) + "\"", true);
}

}  // namespace

// A std::exception thrown anywhere in run is reported and gives exit status 1.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "vexta: " << e.what() << '\n';
        return kExitFail;
    }
}
