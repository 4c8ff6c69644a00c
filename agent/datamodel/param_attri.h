// The attribute store attri.conf: the notification and access list that the
// ACS set on a parameter, kept across restarts and mirrored into the
// configuration store.
//
// File: a big-endian signed 32-bit record count, then that many 332-byte
// records (name 260 bytes, notification int32, access list 68 bytes, texts
// NUL-terminated and zero-padded). Every rewrite replaces the file
// atomically and is mirrored to the store items cwmp::store::attr_piece(n) in
// 1024-byte pieces, followed by an empty end mark written with flags 256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/store.h"
#include "datamodel/TRF_param.h"  // tree_lock

struct TR_param;

struct TR_param_attr {
    char name[260]{};  // full parameter name
    std::int32_t noti = 0;
    char access_list[68]{};
};

// Creates attri.conf with no records when it does not exist; 0 or -1.
[[nodiscard]] int init_attr();
// Mode 4: the record count only; mode 5: the count and all records. A file
// that cannot be opened is first restored from aattri.conf. 0 or -1.
[[nodiscard]] int read_attr_conf(int mode, int& count, std::vector<TR_param_attr>* records);
// Mode 4: replaces only the count; mode 5: replaces the whole file with
// `count` records. Then mirrors the file. 0 or -1.
[[nodiscard]] int write_attr_conf(int mode, int count, std::span<const TR_param_attr> records);
// Operation 1 appends `record`; 2 deletes the record at `index`; 3 sets the
// notification and access list of the record at `index`. 0 or -1.
[[nodiscard]] int edit_attri_conf(int operation, const TR_param_attr& record, int index);
// The index of the record named `name`, -2 when there is none, -1 on error.
[[nodiscard]] int param_in_attri_conf(const char* name);
// Removes every record whose name begins with `path` (an instance path
// ending with "."; an empty path removes nothing); 0 also when nothing
// matched, -1 on a write failure.
[[nodiscard]] int del_attri_conf(const char* path);

namespace cwmp::datamodel {

inline constexpr int kAttrCount = 4;  // read/write_attr_conf modes
inline constexpr int kAttrAll = 5;
inline constexpr int kAttrAdd = 1;  // edit_attri_conf operations
inline constexpr int kAttrDelete = 2;
inline constexpr int kAttrChange = 3;

inline constexpr std::size_t kAttrRecordSize = 332;
inline constexpr std::size_t kAttrMirrorPiece = 1024;
// Most records the file may hold: its mirror must fit the store's range for
// it (the pieces and the end mark). A change that would need more is refused.
inline constexpr std::size_t kMaxAttrRecords =
    ((cwmp::store::kAttrMirrorItems - 1) * kAttrMirrorPiece - 4) / kAttrRecordSize;
inline constexpr int kAttrMirrorEndFlags = 256;
// Longest access list a parameter node holds.
inline constexpr std::size_t kMaxAccessList = 65;
// Longest name a record holds.
inline constexpr std::size_t kMaxAttrName = 259;
// What a parameter's access list is until the ACS sets one.
inline constexpr std::string_view kDefaultAccessList = "Subscriber";

TR_param_attr make_attr(std::string_view name, std::int32_t noti, std::string_view access_list);

// The file image of a set of records, and back (nullopt when the text is
// shorter than its count says or the count is negative).
std::string encode_attr_file(std::span<const TR_param_attr> records);
std::optional<std::vector<TR_param_attr>> decode_attr_file(std::string_view content);

// Sets a node's access list; false (node unchanged) for a text longer than
// kMaxAccessList characters.
bool set_access_list(TR_param& param, std::string_view access_list);

// The start-up copy: the configuration directory + "aattri.conf".
std::string attri_copy_path();
// Copies attri.conf to aattri.conf (start-up).
bool backup_attri_conf();
// Puts aattri.conf back as attri.conf and mirrors it.
bool restore_attri_conf();
// Writes the content to the configuration store mirror.
void mirror_attri_conf(std::string_view content);


}  // namespace cwmp::datamodel
