// What every exported device function of the simulated router serves: one
// entry per function, generated from the router model (narv_table.inc).
#pragma once

#include <cstdint>

namespace cwmp::narv {

// Where a parameter's value lives.
enum class Back : std::uint8_t {
    Const,      // the default text, always
    State,      // the state file, under the resolved key
    StoreText,  // configuration-store text item of 256 bytes
    StoreU16,   // configuration-store 16-bit item (host order)
    StoreI32,   // configuration-store 32-bit item (host order)
    Diag,       // a line of one of the diagnostics files
    Stun,       // a line of the agent's stun.conf
    Calc,       // computed on each read
};

enum class Calc : std::uint8_t { None, UpTime, LocalTime, ConnReqUrl, DeviceLog, Count };

// Formats a written text must have.
enum class Fmt : std::uint8_t {
    None, Ipv4, Ipv4OrEmpty, Ipv4List, Mac, Url, UrlOrEmpty, Domain, TimeZone, DateTime, Base64,
};

// Key patterns: "{N}" is locate slot N of an instance the device holds (its
// existence is checked), "<N>" slot N of an instance written into the
// definition file.
struct ParamSpec {
    const char* func;
    char type;              // s i u b d B
    bool writable;          // the device accepts writes
    bool secret;            // reads give "", the journal masks writes
    Back back;
    Calc calc;
    const char* key;        // key pattern (Count: the counted object's prefix)
    const char* def;        // value of a key the state lacks
    unsigned item;          // store item; Diag, Stun: line file 0 download, 1 upload, 2 UDP echo, 3 stun.conf
    int line;               // Diag, Stun: line number from 1
    int max_len;            // longest text accepted (and read back)
    const char* choices;    // "a|b|c" or nullptr
    long long lo, hi;       // integer range (i, u, b)
    Fmt fmt;
    int wr;                 // result of a write that changed the value
    const char* wr_on;      // if set: wr applies when the written text equals it
};

struct TemplateEntry {
    const char* suffix;     // key below the new instance ("SSID", "WANEthernetLinkConfig.X")
    const char* def;
};

enum class ObjKind : std::uint8_t { List, AddDelete };

struct ObjSpec {
    const char* func;
    ObjKind kind;
    const char* prefix;     // key pattern of the instances' parent, ends with "."
    int max;                // the object's max in the definition file
    int tmpl_start, tmpl_count;
    int add_result, del_result;
    bool addable, deletable;
};

}  // namespace cwmp::narv
