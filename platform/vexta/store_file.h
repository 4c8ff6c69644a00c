// The file behind the configuration store, shared by the four store calls
// and the vexta tool.
//
// File format (all integers big-endian):
//   magic   4 bytes  "VXS1"
//   then zero or more records:
//     item    u32
//     length  u32
//     value   `length` bytes
// Records are written in ascending item order, one per item (a reader lets a
// later record of the same item win). An empty file is an empty store. A
// file that does not decode to its last byte (wrong magic, a record cut
// short) is damaged: it is refused, never read in part and never
// overwritten, because a rewrite would drop whatever it still holds. Only an
// explicit reset sets it aside (kept beside the new store) and starts afresh.
//
// Beside the store live "<store>.lock" (flock: shared for reads, exclusive
// for writes) and, for the instant of the rename, "<store>.tmp*".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/root_path.h"

namespace cwmp::vexta {

using Value = std::vector<unsigned char>;
using Items = std::map<std::uint32_t, Value>;

inline constexpr std::string_view kStorePath = "/var/lib/vexta/store";
inline constexpr std::string_view kMagic = "VXS1";

using cwmp::sys::root_path;

// kStorePath under CPE_ROOT, resolved now.
std::string store_path();

std::vector<unsigned char> encode(const Items& items);

struct Decoded {
    Items items;
    bool complete = true;  // false: the file is damaged; items holds what could be read
    std::string damage;    // where it stops decoding, for people
};
Decoded decode(std::span<const unsigned char> data);

// Why a store file could not be used.
struct Problem {
    enum class Kind { None, Unreadable, Damaged, Unwritable };
    Kind kind = Kind::None;
    int error = 0;       // errno of Unreadable and Unwritable
    std::string detail;  // Damaged: where the file stops decoding

    // One line for people, naming the file.
    std::string describe(const std::string& path) const;
};

// Items, or the problem that kept them from being read or stored.
struct Outcome {
    std::optional<Items> items;
    Problem problem;
};

// Locked access to one store file. Safe between threads and processes: every
// call takes its own lock on the lock file.
class StoreFile {
public:
    explicit StoreFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // Everything the file holds, under a shared lock. A missing file is an
    // empty store.
    Outcome load() const;

    // Under an exclusive lock: reads the file, lets `change` edit the items,
    // and rewrites the file atomically, creating the directories on the way.
    // Gives the items now stored; on a problem the file is untouched.
    // `change` may return false to abandon the write.
    Outcome update(const std::function<bool(Items&)>& change) const;

    // Under an exclusive lock: keeps the current file (damaged or not) as
    // "<store>.damaged" or "<store>.old" (".1", ".2", ... appended when that
    // name is taken) and starts an empty store. Gives the name of the kept
    // file, "" when there was none; nullopt and the problem otherwise.
    std::optional<std::string> reset(Problem& problem) const;

private:
    std::string path_;
};

}  // namespace cwmp::vexta
