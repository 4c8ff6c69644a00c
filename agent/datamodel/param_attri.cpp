/*
 * Keeps attri.conf as one whole-file image: a big-endian record count followed by fixed 332-byte
 * records. Every edit reads and decodes the entire file into a vector, changes that vector,
 * re-encodes it and writes it back atomically through replace_file. replace_file then mirrors the
 * new image into the configuration store, piece by piece. When attri.conf cannot be read,
 * read_attr_conf first replaces it with the aattri.conf copy taken at start-up. write_all_records
 * refuses record sets too large for the store's mirror range, so the file and its mirror stay in
 * step.
 */
#include "datamodel/param_attri.h"

#include <cstring>
#include <unistd.h>

#include "base/bytes.h"
#include "base/file.h"
#include "base/store.h"
#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

namespace {

constexpr cwmp::LogSite kLog{6, "param_attri.c"};

namespace text = cwmp::text;
using namespace cwmp::datamodel;

// Field widths come from the struct itself, so the assert below ties the on-disk layout to it: 260
// + 4 + 68 = 332.
constexpr std::size_t kNameField = sizeof(TR_param_attr{}.name);
constexpr std::size_t kAccessField = sizeof(TR_param_attr{}.access_list);
static_assert(kNameField + 4 + kAccessField == kAttrRecordSize);

// Writes at most field-1 characters, so a stored text always ends with at least one NUL. For
// example, "abc" in the 260-byte name field becomes 3 characters followed by 257 zero bytes, and
// an empty text becomes 260 zeros.
void put_text(std::string& out, std::string_view s, std::size_t field) {
    const std::size_t n = std::min(s.size(), field - 1);
    out.append(s.substr(0, n));
    out.append(field - n, '\0');
}

// Produces exactly kAttrRecordSize bytes, in the order name, notification (big-endian), access
// list.
void append_record(std::string& out, const TR_param_attr& r) {
    put_text(out, text::view(r.name), kNameField);
    unsigned char b[4];
    cwmp::be::put_i32(b, r.noti);
    out.append(reinterpret_cast<const char*>(b), 4);
    put_text(out, text::view(r.access_list), kAccessField);
}

// The count is written as given, not taken from records.size(). init_attr relies on this, passing
// 0 with no records to build the 4-byte empty file.
std::string encode(std::int32_t count, std::span<const TR_param_attr> records) {
    std::string out;
    out.reserve(4 + records.size() * kAttrRecordSize);
    unsigned char b[4];
    cwmp::be::put_i32(b, count);
    out.append(reinterpret_cast<const char*>(b), 4);
    for (const TR_param_attr& r : records) append_record(out, r);
    return out;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Precondition: content holds at least 4 bytes. Every caller checks this first.
std::int32_t read_count(std::string_view content) {
    return cwmp::be::get_i32(std::span<const unsigned char>(bytes(content), 4));
}

// The records of a file whose count field has been read; nullopt when the
// file holds fewer than `count` records.
std::optional<std::vector<TR_param_attr>> read_records(std::string_view content, std::int32_t count) {
    // A negative count is treated as a corrupt file rather than wrapped to a huge size_t.
    if (count < 0) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(count);
    // Counts only whole records after the 4-byte count, and trailing bytes are ignored. For
    // example, 4 + 700 bytes holds 2 records, so a count of 3 fails while a count of 2 succeeds.
    // The size >= 4 precondition keeps the subtraction from wrapping.
    if ((content.size() - 4) / kAttrRecordSize < n) return std::nullopt;
    std::vector<TR_param_attr> out(n);
    const unsigned char* p = bytes(content) + 4;
    for (TR_param_attr& r : out) {
        std::memcpy(r.name, p, kNameField);
        // Forces termination even when the file's bytes carry no NUL in the field.
        r.name[kNameField - 1] = '\0';
        r.noti = cwmp::be::get_i32(std::span<const unsigned char>(p + kNameField, 4));
        std::memcpy(r.access_list, p + kNameField + 4, kAccessField);
        r.access_list[kAccessField - 1] = '\0';
        p += kAttrRecordSize;
    }
    return out;
}

// Replaces attri.conf with the content and mirrors it.
bool replace_file(const std::string& content) {
    // The mirror is written only after the file was replaced; a mirror failure is logged there and
    // does not fail the call.
    if (!cwmp::file::write_atomic(attri_conf_path, content)) return false;
    mirror_attri_conf(content);
    return true;
}

bool write_all_records(std::span<const TR_param_attr> records) {
    // The check runs before anything is encoded or written, so an oversized set leaves both the
    // file and the mirror untouched.
    if (records.size() > cwmp::datamodel::kMaxAttrRecords) {
        CPE_LOG(kLog, 1, "More than %d attribute records refused: the store's mirror has no room for them\n",
                static_cast<int>(cwmp::datamodel::kMaxAttrRecords));
        return false;
    }
    return replace_file(encode(static_cast<std::int32_t>(records.size()), records));
}

// Measures up to the first NUL; the 68-byte field could hold more than kMaxAccessList characters,
// but longer lists are refused.
bool access_list_fits(const TR_param_attr& r) { return text::view(r.access_list).size() <= kMaxAccessList; }

}  // namespace

namespace cwmp::datamodel {

TR_param_attr make_attr(std::string_view name, std::int32_t noti, std::string_view access_list) {
    TR_param_attr r;
    text::copy(r.name, name);
    r.noti = noti;
    text::copy(r.access_list, access_list);
    return r;
}

std::string encode_attr_file(std::span<const TR_param_attr> records) {
    return encode(static_cast<std::int32_t>(records.size()), records);
}

std::optional<std::vector<TR_param_attr>> decode_attr_file(std::string_view content) {
    if (content.size() < 4) return std::nullopt;
    return read_records(content, read_count(content));
}

bool set_access_list(TR_param& param, std::string_view access_list) {
    if (access_list.size() > kMaxAccessList) return false;
    text::copy(param.access_list, access_list);
    return true;
}

// Swaps the file name after the last slash, e.g. "/etc/cwmp/attri.conf" gives
// "/etc/cwmp/aattri.conf". A path with no slash gives an empty string, which both callers below
// treat as failure.
std::string attri_copy_path() {
    const auto slash = attri_conf_path.rfind('/');
    if (slash == std::string::npos) return {};
    return attri_conf_path.substr(0, slash + 1) + "aattri.conf";
}

// The copy is written atomically but not mirrored; only attri.conf itself goes to the store.
bool backup_attri_conf() {
    const std::string copy = attri_copy_path();
    if (copy.empty()) return false;
    const std::optional<std::string> content = cwmp::file::read_all(attri_conf_path);
    return content && cwmp::file::write_atomic(copy, *content);
}

bool restore_attri_conf() {
    const std::string copy = attri_copy_path();
    if (copy.empty()) return false;
    const std::optional<std::string> content = cwmp::file::read_all(copy);
    // Goes through replace_file, so a restored file is mirrored like any other rewrite.
    return content && replace_file(*content);
}

// Piece n covers bytes n*1024 onward, and the end mark goes in the item right after the last
// piece. For example, a 1700-byte image fills pieces 0 (1024 bytes) and 1 (676 bytes) and puts the
// end mark at item 2. Empty content writes only the end mark, at item 0.
void mirror_attri_conf(std::string_view content) {
    cwmp::store::Session store;
    std::uint32_t n = 0;
    bool ok = true;
    for (std::size_t off = 0; off < content.size(); off += kAttrMirrorPiece, ++n) {
        const std::string_view piece = content.substr(off, kAttrMirrorPiece);
        // Each store write rewrites the whole store: a piece it already holds
        // is left alone, so a change of one record costs a few writes.
        const auto held = store.read_stored(cwmp::store::attr_piece(n), kAttrMirrorPiece + 1, 0);
        if (std::string_view(reinterpret_cast<const char*>(held.data()), held.size()) == piece) continue;
        // The write comes before "&& ok" so that every remaining piece is still attempted after an
        // earlier failure.
        ok = store.write(cwmp::store::attr_piece(n), std::span<const unsigned char>(bytes(piece), piece.size()), 0) && ok;
    }
    ok = store.write(cwmp::store::attr_piece(n), {}, kAttrMirrorEndFlags) && ok;
    // The file stays the master copy; the mirror is complete again after the
    // next rewrite that the store takes.
    if (!ok) CPE_LOG(kLog, 1, "Can't write the attribute file into the configuration store\n");
}

}  // namespace cwmp::datamodel

// An existing file is kept as it is, without checking its content. Otherwise a 4-byte file with
// count 0 is created and mirrored.
int init_attr() {
    if (cwmp::file::exists(attri_conf_path)) {
        CPE_LOG(kLog, 4, "The file: %s has been created.\n", attri_conf_path.c_str());
        return 0;
    }
    CPE_LOG(kLog, 4, "The configure file %s doesn't exit, create it\n", attri_conf_path.c_str());
    if (!replace_file(encode(0, {}))) {
        CPE_LOG(kLog, 1, "Can't initialize attri.conf file\n");
        return -1;
    }
    return 0;
}

int read_attr_conf(int mode, int& count, std::vector<TR_param_attr>* records) {
    // Outputs are reset first, so every failure path leaves count 0 and the records empty.
    count = 0;
    if (records != nullptr) records->clear();
    std::optional<std::string> content = cwmp::file::read_all(attri_conf_path);
    if (!content) {
        CPE_LOG(kLog, 1, "open attr_conf file failed\n");
        // Recovery: the copy taken at start-up replaces the lost file.
        ::unlink(attri_conf_path.c_str());
        (void)restore_attri_conf();
        // The restore's own result is ignored; this second read alone decides whether recovery
        // worked.
        content = cwmp::file::read_all(attri_conf_path);
        if (!content) {
            CPE_LOG(kLog, 1, "after rm and cp attri.conf it cann't open the attri.conf\n");
            return -1;
        }
        CPE_LOG(kLog, 4, "after rm and cp attri.conf it can open the attri.conf\n");
    }
    if (content->size() < 4) {
        CPE_LOG(kLog, 1, "Can not read the number of attributes form the config file\n");
        return -1;
    }
    const std::int32_t n = read_count(*content);
    // Count mode returns the stored count as is, even a negative one, without checking that the
    // records are really there.
    if (mode == kAttrCount) {
        count = n;
        return 0;
    }
    // Any other mode, or a missing records vector in mode 5, is an error.
    if (mode != kAttrAll || records == nullptr) return -1;
    CPE_LOG(kLog, 4, "malloc attr_array_tmp :%d\n", n > 0 ? static_cast<int>(static_cast<std::size_t>(n) * kAttrRecordSize) : 0);
    std::optional<std::vector<TR_param_attr>> all = read_records(*content, n);
    if (!all) {
        CPE_LOG(kLog, 1, "Can not read attribute form attr_conf\n");
        return -1;
    }
    *records = std::move(*all);
    count = n;
    return 0;
}

// Count mode patches only the first four bytes and leaves the record bytes exactly as they were.
int write_attr_conf(int mode, int count, std::span<const TR_param_attr> records) {
    if (mode == kAttrCount) {
        std::optional<std::string> content = cwmp::file::read_all(attri_conf_path);
        if (!content || content->size() < 4) {
            CPE_LOG(kLog, 1, "Can't open %s\n", attri_conf_path.c_str());
            return -1;
        }
        unsigned char b[4];
        cwmp::be::put_i32(b, count);
        content->replace(0, 4, reinterpret_cast<const char*>(b), 4);
        if (!replace_file(*content)) {
            CPE_LOG(kLog, 1, "Can't write the first item into attri.conf file\n");
            return -1;
        }
        return 0;
    }
    // Mode 5 writes the first `count` records. A count larger than the span, or a negative one, is
    // refused before any write.
    if (mode != kAttrAll || count < 0 || static_cast<std::size_t>(count) > records.size()) return -1;
    if (!write_all_records(records.first(static_cast<std::size_t>(count)))) {
        CPE_LOG(kLog, 1, "Can't write  parameters and attributes into attri.conf\n");
        return -1;
    }
    return 0;
}

int edit_attri_conf(int operation, const TR_param_attr& record, int index) {
    using namespace cwmp::datamodel;
    if (operation != kAttrAdd && operation != kAttrDelete && operation != kAttrChange) {
        CPE_LOG(kLog, 1, "Invalid operation!\n");
        return -1;
    }
    // A delete carries no text to store, so only add and change are checked against the
    // access-list limit.
    if (operation != kAttrDelete && !access_list_fits(record)) {
        CPE_LOG(kLog, 1, "Access list longer than %d characters refused\n", static_cast<int>(kMaxAccessList));
        return -1;
    }
    int count = 0;
    std::vector<TR_param_attr> records;
    if (read_attr_conf(kAttrAll, count, &records) != 0) {
        if (operation == kAttrAdd)
            CPE_LOG(kLog, 1, "Cann't read the count\n");
        else
            CPE_LOG(kLog, 1, "Cann't read the attri.conf\n");
        return -1;
    }
    if (operation == kAttrAdd) {
        // Appends without looking for an existing record of the same name; param_in_attri_conf
        // returns the first match.
        records.push_back(record);
        if (!write_all_records(records)) {
            CPE_LOG(kLog, 1, "Can't add parameter and attributes into attri.conf\n");
            return -1;
        }
        CPE_LOG(kLog, 4, "Add parameter and attributes successfully\n");
        return 0;
    }
    // The index is checked against the records just read from the file, not against any earlier
    // view the caller had.
    if (index < 0 || static_cast<std::size_t>(index) >= records.size()) {
        CPE_LOG(kLog, 1, "No record %d in attri.conf\n", index);
        return -1;
    }
    const auto at = records.begin() + index;
    if (operation == kAttrDelete) {
        records.erase(at);
        if (!write_all_records(records)) {
            CPE_LOG(kLog, 1, "Cann't write attri.conf\n");
            return -1;
        }
        CPE_LOG(kLog, 4, "Delete parameter's notification in attri.conf successfully\n");
        return 0;
    }
    // Change keeps the record's name and copies the whole access-list field, including its
    // padding.
    at->noti = record.noti;
    std::memcpy(at->access_list, record.access_list, sizeof at->access_list);
    if (!write_all_records(records)) {
        CPE_LOG(kLog, 1, "Change element in attri.conf fail.\n");
        return -1;
    }
    return 0;
}

int param_in_attri_conf(const char* name) {
    const std::optional<std::string> content = cwmp::file::read_all(attri_conf_path);
    if (!content) {
        CPE_LOG(kLog, 1, "Can't open %s \n", attri_conf_path.c_str());
        return -1;
    }
    if (content->size() < 4) {
        CPE_LOG(kLog, 1, "Can't read \"num\" from %s\n", attri_conf_path.c_str());
        return -1;
    }
    const std::optional<std::vector<TR_param_attr>> records = read_records(*content, read_count(*content));
    if (!records) {
        CPE_LOG(kLog, 1, "Can't read initial parameters and attributes from attri.conf\n");
        return -1;
    }
    // A null name is searched for as the empty string.
    const std::string_view wanted = name != nullptr ? name : "";
    for (std::size_t i = 0; i < records->size(); ++i) {
        if (text::view((*records)[i].name) == wanted) {
            CPE_LOG(kLog, 4, "Parameter: %s is in attri.conf\n", name);
            // The search is linear in file order, so the first record with the name wins.
            return static_cast<int>(i);
        }
    }
    CPE_LOG(kLog, 4, "Parameter: %s is not in attri.conf\n", wanted.data());
    return -2;
}

int del_attri_conf(const char* path) {
    const std::string_view prefix = path != nullptr ? path : "";
    CPE_LOG(kLog, 4, "delete object path is :%s\n", prefix.data());
    int count = 0;
    std::vector<TR_param_attr> records;
    // A read failure is treated as an empty file. Nothing then differs from records, so the call
    // returns 0 without writing.
    if (read_attr_conf(cwmp::datamodel::kAttrAll, count, &records) != 0) records.clear();

    // Only records below the instance: "...WANDevice.1." keeps "...WANDevice.10.x",
    // and a TR-181 path keeps the TR-098 names that merely contain it.
    std::vector<TR_param_attr> kept;
    kept.reserve(records.size());
    for (const TR_param_attr& r : records)
        if (prefix.empty() || !text::view(r.name).starts_with(prefix)) kept.push_back(r);
    // When nothing matched, the file and its mirror are not rewritten.
    if (kept.size() == records.size()) {
        CPE_LOG(kLog, 4, "doesn't have any this object parameter ,so doesn't need delete any path in attr.conf!\n");
        return 0;
    }
    for (const TR_param_attr& r : kept) CPE_LOG(kLog, 4, "after delete attribute path :%s\n", r.name);
    if (!write_all_records(kept)) {
        CPE_LOG(kLog, 1, "Can't write  parameters and attributes into attri.conf\n");
        return -1;
    }
    return 0;
}
