// The bytes of the task file tasklist_conf.conf: a big-endian signed 32-bit
// count N, then N records of 268 bytes (the kind text, NUL-terminated and
// zero-padded to 256 bytes, then 12 reserved zero bytes), in queue order. An
// empty queue is a zero-length file.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/cpe_task_list.h"

namespace cwmp::state::task_file {

inline constexpr std::size_t kCountSize = 4;
inline constexpr std::size_t kNameSize = 256;
inline constexpr std::size_t kReservedSize = 12;
inline constexpr std::size_t kRecordSize = kNameSize + kReservedSize;

// The file for tasks of these kinds, in this order ("" for none).
std::string encode(std::span<const TaskKind> kinds);

enum class Status {
    Tasks,        // the count is positive and every record names a known kind
    NoCount,      // shorter than the count field (an empty file among them)
    NoTask,       // a count of 0 or below
    ShortRecord,  // fewer bytes than the count announces
    UnknownKind,  // a record names no known kind
};

struct Decoded {
    Status status = Status::NoCount;
    std::vector<TaskKind> kinds;  // with Tasks: the records in file order
    std::string bad_name;         // with UnknownKind: that record's text
};

// Reads the bytes of a task file; bytes after the last counted record are
// ignored.
Decoded decode(std::string_view bytes);

}  // namespace cwmp::state::task_file
