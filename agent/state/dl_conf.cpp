/*
 * Keeps the one download state record in a single store item as a sealed byte record: either a
 * pending download's arguments with an attempt count, or its outcome. Every public call reads it
 * through load, which first carries over a record of the old eleven-item form when the item is
 * empty, then decodes it; a record that fails to decode comes back as Damaged. The write_dl_conf
 * overloads replace the item whole and begin_download_attempt counts attempts in it. At start-up
 * init_download_phase2 turns an outcome, or damage, into the queued TransferComplete and its
 * events, and download_outcome_settled clears the item afterwards.
 */
#include "state/dl_conf.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/store.h"
#include "base/text.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/cpe_req_list.h"
#include "state/event_list.h"
#include "state/record_codec.h"

int download_at_once_flag = 0;

namespace {

namespace store = cwmp::store;
namespace codec = cwmp::state::codec;

constexpr cwmp::LogSite kLog{12, "dl_conf.c"};

constexpr std::string_view kMagic = "DLR1";
constexpr std::size_t kRecordMax = 8192;  // far more than the fields can take
constexpr int kWriteFlags = 0;
constexpr int kTextReadFlags = 4;
constexpr int kIntReadFlags = 1;

// Fault codes written into outcomes here: 9010 when the attempts are used up, 9002 in place of a
// record that did not decode.
constexpr std::int32_t kDownloadFailure = 9010;
constexpr std::int32_t kInternalError = 9002;

// The first byte of every record; decode rejects any other value.
enum class Kind : std::uint8_t { Pending = 0, Outcome = 1 };

// What the item holds.
struct Record {
    // None means no item at all; Damaged means an item is there but did not decode.
    enum class What { None, Pending, Outcome, Damaged } what = What::None;
    int attempts = 0;
    TR_download args;
    TR_tran_comp outcome;
};

template <std::size_t N>
void put(char (&field)[N], const std::string& v) {
    cwmp::text::copy(field, v);
}

// Fields are written in exactly the order decode reads them, so changing one side alone makes
// every stored record fail to decode. The attempt count takes one byte and is clamped: 300 is
// stored as 255, and -2 as 0.
std::vector<unsigned char> encode(const TR_download& a, int attempts) {
    using cwmp::text::view;
    codec::Writer w;
    w.u8(static_cast<std::uint8_t>(Kind::Pending));
    w.u8(static_cast<std::uint8_t>(std::clamp(attempts, 0, 255)));
    w.text(view(a.command_key));
    w.text(view(a.file_type));
    w.text(view(a.url));
    w.text(view(a.username));
    w.text(view(a.password));
    w.u32(a.file_size);
    w.text(view(a.target_file_name));
    w.u32(a.delay_seconds);
    w.text(view(a.success_url));
    w.text(view(a.failure_url));
    return w.sealed(kMagic);
}

std::vector<unsigned char> encode(const TR_tran_comp& r) {
    using cwmp::text::view;
    codec::Writer w;
    w.u8(static_cast<std::uint8_t>(Kind::Outcome));
    // A zero attempts byte keeps both kinds in the same layout, so decode can read the second byte
    // before it branches on the kind.
    w.u8(0);
    w.text(view(r.command_key));
    w.i64(r.start_time);
    w.i64(r.complete_time);
    w.u32(static_cast<std::uint32_t>(r.fault_struct.fault_code));
    w.text(view(r.fault_struct.fault_string));
    return w.sealed(kMagic);
}

// A fault code an outcome may carry: success, or one of the CWMP ranges.
bool plausible_fault(std::int32_t code) {
    return code == 0 || (code >= 9000 && code <= 9099) || (code >= 9800 && code <= 9899);
}

// A bad seal, an unknown kind, an implausible fault code or data left after the last field all
// give nullopt, which load reports as Damaged.
std::optional<Record> decode(std::span<const unsigned char> bytes) {
    auto r = codec::Reader::open(bytes, kMagic);
    if (!r) return std::nullopt;
    Record out;
    const auto kind = r->u8();
    out.attempts = r->u8();
    if (kind == static_cast<std::uint8_t>(Kind::Pending)) {
        TR_download& a = out.args;
        put(a.command_key, r->text());
        put(a.file_type, r->text());
        put(a.url, r->text());
        put(a.username, r->text());
        put(a.password, r->text());
        a.file_size = r->u32();
        put(a.target_file_name, r->text());
        a.delay_seconds = r->u32();
        put(a.success_url, r->text());
        put(a.failure_url, r->text());
        out.what = Record::What::Pending;
    } else if (kind == static_cast<std::uint8_t>(Kind::Outcome)) {
        TR_tran_comp& o = out.outcome;
        put(o.command_key, r->text());
        o.start_time = r->i64();
        o.complete_time = r->i64();
        o.fault_struct.fault_code = static_cast<std::int32_t>(r->u32());
        put(o.fault_struct.fault_string, r->text());
        // A failure code such as 9010 or 9002 passes, and so does 0; a value like 8000 or -1
        // rejects the whole record.
        if (!plausible_fault(o.fault_struct.fault_code)) return std::nullopt;
        out.what = Record::What::Outcome;
    } else {
        return std::nullopt;
    }
    if (!r->done()) return std::nullopt;
    return out;
}

// A failed write is only logged here; each caller decides what a false return means.
bool write_item(store::Session& st, const std::vector<unsigned char>& bytes) {
    if (st.write(store::kDownloadRecord, bytes, kWriteFlags)) return true;
    CPE_LOG(kLog, 1, "Can't write item 0x%x into the configuration store\n", store::kDownloadRecord.id);
    return false;
}

// An empty item is what load reads as no record, because all_of holds for zero bytes.
void clear_item(store::Session& st) {
    if (!st.write(store::kDownloadRecord, {}, kWriteFlags))
        CPE_LOG(kLog, 1, "Can't write item 0x%x into the configuration store\n", store::kDownloadRecord.id);
}

// ---- The record of earlier versions: eleven items, the state first -------

template <std::size_t N>
void read_old_text(store::Session& st, std::uint32_t field, char (&out)[N], std::size_t len) {
    cwmp::text::copy(out, st.read_text(store::download_state(field), len, kTextReadFlags));
}

// Carries a record of the old form over into the one item, once; the old
// state then reads "-1" and the file server's password leaves the old items.
void carry_over_old_record(store::Session& st) {
    // The old state item reads "0" for arguments and "1" for an outcome. Any other value,
    // including the "-1" written after a carry-over, leaves the old items alone, so the carry-over
    // runs once.
    const std::string state = st.read_text(store::download_state(0), 6, kTextReadFlags);
    if (state != "0" && state != "1") return;
    std::vector<unsigned char> bytes;
    if (state == "0") {
        TR_download a;
        // The last argument is the read limit for that old item.
        read_old_text(st, 1, a.command_key, 33);
        a.delay_seconds = static_cast<std::uint32_t>(st.read_i32(store::download_state(2), kIntReadFlags));
        read_old_text(st, 3, a.failure_url, 256);
        read_old_text(st, 4, a.file_type, 256);
        a.file_size = static_cast<std::uint32_t>(st.read_i32(store::download_state(5), kIntReadFlags));
        read_old_text(st, 6, a.password, 256);
        read_old_text(st, 7, a.success_url, 256);
        read_old_text(st, 8, a.target_file_name, 256);
        read_old_text(st, 9, a.url, 256);
        read_old_text(st, 10, a.username, 256);
        bytes = encode(a, 0);
    } else {
        TR_tran_comp o;
        read_old_text(st, 1, o.command_key, 33);
        o.start_time = st.read_time(store::download_state(2), kIntReadFlags);
        o.complete_time = st.read_time(store::download_state(3), kIntReadFlags);
        o.fault_struct.fault_code = st.read_i32(store::download_state(4), kIntReadFlags);
        read_old_text(st, 5, o.fault_struct.fault_string, 256);
        // The old form was written item by item: a cut could leave an
        // outcome over arguments. What does not read as an outcome is kept
        // as a damaged record, reported as a failed transfer.
        bytes = plausible_fault(o.fault_struct.fault_code) ? encode(o) : std::vector<unsigned char>{'X'};
    }
    // The old items are marked only after the new item is stored: a cut in between leaves the old
    // state as it was, and the next load carries it over again.
    if (!write_item(st, bytes)) return;
    CPE_LOG(kLog, 2, "Download state of an earlier version carried over (state %s)\n", state.c_str());
    (void)st.write_text(store::download_state(0), "-1", kWriteFlags);
    (void)st.write_text(store::download_state(6), "", kWriteFlags);
}

Record load() {
    store::Session st;
    std::vector<unsigned char> bytes = st.read_bytes(store::kDownloadRecord, kRecordMax, kTextReadFlags);
    // An item that is missing, empty or all zero bytes means there is no record yet in the new
    // form.
    if (std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; })) {
        carry_over_old_record(st);
        // Reads the item again to see what the carry-over wrote; still nothing means no download
        // is owed.
        bytes = st.read_bytes(store::kDownloadRecord, kRecordMax, kTextReadFlags);
        if (std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; })) return {};
    }
    if (auto r = decode(bytes)) return *r;
    CPE_LOG(kLog, 1, "The download state record does not check: reported as a failed transfer\n");
    Record damaged;
    damaged.what = Record::What::Damaged;
    return damaged;
}

}  // namespace

// The path is ignored and the state must match the overload: 0 for arguments. A newly stored
// download starts with 0 attempts.
int write_dl_conf(const std::string&, int state, const TR_download& r) {
    if (state != 0) {
        CPE_LOG(kLog, 1, "The flag write to dl configure file is not 0 or 1\n");
        return -1;
    }
    store::Session st;
    return write_item(st, encode(r, 0)) ? 0 : -1;
}

// Only state 1 is accepted. The outcome overwrites the one item, so the arguments it replaces,
// password included, are gone.
int write_dl_conf(const std::string&, int state, const TR_tran_comp& r) {
    if (state != 1) {
        CPE_LOG(kLog, 1, "The flag write to dl configure file is not 0 or 1\n");
        return -1;
    }
    // The file server's password goes with the arguments the outcome replaces.
    store::Session st;
    return write_item(st, encode(r)) ? 0 : -1;
}

// A Damaged or missing record gives -1, just as an outcome does.
int read_dl_conf(const std::string&, TR_download& r) {
    const Record rec = load();
    if (rec.what != Record::What::Pending) return -1;
    r = rec.args;
    return 0;
}

int read_dl_conf(const std::string&, TR_tran_comp& r) {
    const Record rec = load();
    if (rec.what != Record::What::Outcome) return -1;
    r.command_key[0] = '\0';
    cwmp::text::copy(r.command_key, cwmp::text::view(rec.outcome.command_key));
    r.start_time = rec.outcome.start_time;
    r.complete_time = rec.outcome.complete_time;
    r.fault_struct.fault_code = rec.outcome.fault_struct.fault_code;
    cwmp::text::copy(r.fault_struct.fault_string, cwmp::text::view(rec.outcome.fault_struct.fault_string));
    return 0;
}

int flag_dl_conf(const std::string&) {
    int flag = -1;
    switch (load().what) {
    case Record::What::Pending: flag = 0; break;
    case Record::What::Outcome: flag = 1; break;
    // Damaged falls here too and reads as -1, the same as no record.
    default: break;
    }
    CPE_LOG(kLog, 4, "The flag read from dl configure file is %d\n", flag);
    return flag;
}

int init_download_phase2() {
    // A damaged record is stored back as a 9002 outcome, so a restart reports the same failure
    // again. If that write fails, the item is cleared instead, and this run still reports the
    // failure from memory.
    Record rec = load();
    if (rec.what == Record::What::Damaged) {
        // Reported once, as a transfer that failed: kept as that outcome
        // until the ACS has settled it.
        TR_tran_comp failed;
        failed.fault_struct.fault_code = kInternalError;
        cwmp::text::copy(failed.fault_struct.fault_string, "Internal error");
        store::Session st;
        if (!write_item(st, encode(failed))) clear_item(st);
        rec.what = Record::What::Outcome;
        rec.outcome = failed;
    }
    // A pending record queues nothing here; it runs through begin_download_attempt.
    if (rec.what != Record::What::Outcome) return 0;
    CPE_LOG(kLog, 4, "The flag of %s is 1 (TransferComplete)\n", dl_conf_path.c_str());

    auto record = std::make_unique<TR_tran_comp>();
    cwmp::text::copy(record->command_key, cwmp::text::view(rec.outcome.command_key));
    record->start_time = rec.outcome.start_time;
    record->complete_time = rec.outcome.complete_time;
    record->fault_struct.fault_code = rec.outcome.fault_struct.fault_code;
    cwmp::text::copy(record->fault_struct.fault_string, cwmp::text::view(rec.outcome.fault_struct.fault_string));
    // The record stays until the ACS has settled the request, so a restart
    // before that reports it again.
    record->from_download_state = true;
    // The command key is copied before the record is moved into the request list, because the
    // event needs it afterwards.
    const std::string key(cwmp::text::view(record->command_key));
    if (add_req("TransferComplete", std::move(record)) != 0) {
        CPE_LOG(kLog, 1, "Add TransferComplete request failed\n");
        return -1;
    }
    if (add_event("M Download", key.c_str()) != 0) {
        CPE_LOG(kLog, 1, "Add M Download node in event_list failed\n");
        return -1;
    }
    if (add_event("7 TRANSFER COMPLETE", "") != 0) {
        CPE_LOG(kLog, 1, "Add Transfer Complete node in event_list failed\n");
        return -1;
    }
    return 0;
}

namespace cwmp::state {

// Tracing a new record: the first three calls store 1, 2 and 3 attempts and return the arguments.
// The fourth call sees 3 >= kMaxDownloadAttempts and replaces the record with a 9010 outcome
// carrying the same command key.
bool begin_download_attempt(TR_download& out) {
    const Record rec = load();
    if (rec.what != Record::What::Pending) return false;
    store::Session st;
    if (rec.attempts >= kMaxDownloadAttempts) {
        CPE_LOG(kLog, 1, "The download %s was begun %d times without an end: given up\n", rec.args.command_key,
                rec.attempts);
        TR_tran_comp failed;
        cwmp::text::copy(failed.command_key, cwmp::text::view(rec.args.command_key));
        failed.fault_struct.fault_code = kDownloadFailure;
        cwmp::text::copy(failed.fault_struct.fault_string, "Download failure");
        (void)write_item(st, encode(failed));
        return false;
    }
    // Counted before anything else happens: a cut during the attempt still
    // counts.
    if (!write_item(st, encode(rec.args, rec.attempts + 1))) return false;
    out = rec.args;
    return true;
}

void download_outcome_settled() {
    // Only an outcome is cleared: a pending record written after the outcome was read stays.
    if (load().what != Record::What::Outcome) return;
    store::Session st;
    clear_item(st);
}

}  // namespace cwmp::state
