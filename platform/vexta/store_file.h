// The file behind the configuration store, shared by the four store calls
// and the vexta tool.
//
// File format (all integers big-endian):
//   magic   4 bytes  "VXS1"
//   then zero or more records:
//     item    u32
//     length  u32
//     value   `length` bytes
// Records are written in ascending item order, one per item. A reader takes
// every complete record in turn (a later record of the same item wins) and
// stops at the first one that does not fit in the file; a file whose magic
// is wrong holds nothing. An empty file is an empty store.
//
// Beside the store live "<store>.lock" (flock: shared for reads, exclusive
// for writes) and, during a write, "<store>.tmp", which is renamed over the
// store once it is complete and synced.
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
    bool complete = true;  // false: the file was damaged; items holds what could be read
};
Decoded decode(std::span<const unsigned char> data);

// Locked access to one store file. Safe between threads and processes: every
// call takes its own lock on the lock file.
class StoreFile {
public:
    explicit StoreFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // Everything the file holds, under a shared lock. A missing file is an
    // empty store; nullopt only when the file exists and cannot be read.
    std::optional<Items> load() const;

    // Under an exclusive lock: reads the file, lets `change` edit the items,
    // and rewrites the file atomically (temporary file, fsync, rename),
    // creating the directories on the way. Returns the items now stored, or
    // nullopt when the file could not be read or written (it is then
    // untouched). `change` may return false to abandon the write.
    std::optional<Items> update(const std::function<bool(Items&)>& change) const;

private:
    std::string path_;
};

}  // namespace cwmp::vexta
