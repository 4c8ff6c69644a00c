/*
 * encode writes a count and fixed-size records, and decode reads them back, reporting which check
 * stopped it. On any failure decode leaves kinds empty, so a caller never gets part of a queue.
 */
#include "state/task_file.h"

#include <cstring>

#include "base/bytes.h"
#include "base/text.h"

namespace cwmp::state::task_file {

std::string encode(std::span<const TaskKind> kinds) {
    if (kinds.empty()) return {};
    // The zero-filled string gives the name padding and the reserved bytes their zeros with no
    // further writes. For example, two kinds take 4 + 2 × 268 = 540 bytes.
    std::string out(kCountSize + kinds.size() * kRecordSize, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    be::put_i32(std::span<unsigned char>(bytes, kCountSize), static_cast<std::int32_t>(kinds.size()));
    std::size_t at = kCountSize;
    for (const TaskKind kind : kinds) {
        const char* name = task_kind_name(kind);
        std::memcpy(out.data() + at, name, std::strlen(name));  // names are far shorter than the field
        at += kRecordSize;
    }
    return out;
}

Decoded decode(std::string_view bytes) {
    Decoded d;
    if (bytes.size() < kCountSize) {
        d.status = Status::NoCount;
        return d;
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::int32_t count = be::get_i32(std::span<const unsigned char>(raw, kCountSize));
    // A count with its top bit set reads as negative and lands here too.
    if (count <= 0) {
        d.status = Status::NoTask;
        return d;
    }
    std::size_t at = kCountSize;
    for (std::int32_t i = 0; i < count; ++i) {
        // Compared with what is left, never multiplied out: a huge count in a
        // short file ends here.
        if (bytes.size() - at < kRecordSize) {
            d.status = Status::ShortRecord;
            d.kinds.clear();
            return d;
        }
        // Only the first 256 bytes of the record are read as the name; the 12 reserved bytes are
        // skipped.
        const std::string_view name = text::view(std::span<const char>(bytes.data() + at, kNameSize));
        const auto kind = task_kind(name);
        if (!kind) {
            d.status = Status::UnknownKind;
            d.bad_name = std::string(name);
            d.kinds.clear();
            return d;
        }
        d.kinds.push_back(*kind);
        at += kRecordSize;
    }
    d.status = Status::Tasks;
    return d;
}

}  // namespace cwmp::state::task_file
