/*
 * Keeps the TransferComplete outcomes still owed to the ACS in one sealed store item, as a list of
 * at most kMaxOwedTransfers entries, each tagged with an id. owe_transfer_complete appends an
 * entry when asked to persist and then queues the request, owed_transfer_settled removes an entry
 * by its id, and restore_owed_transfers queues every stored entry again at start-up. Each change
 * loads the whole list, edits it and saves it back under g_lock. g_next_id is raised past every
 * stored id before a new one is handed out.
 */
#include "state/owed_transfers.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/store.h"
#include "base/text.h"
#include "runtime/logger.h"
#include "state/cpe_req_list.h"
#include "state/event_list.h"
#include "state/record_codec.h"

namespace cwmp::state {

namespace {

namespace store = cwmp::store;

constexpr cwmp::LogSite kLog{8, "upload.c"};
constexpr std::string_view kMagic = "TCO1";
constexpr std::size_t kItemMax = 65536;

struct Owed {
    std::uint64_t id = 0;
    TR_tran_comp outcome;
};

// The store's item is changed only by the thread that runs the session (the
// handler, or main at start-up); the lock keeps two writers apart anyway.
cwmp::Mutex g_lock;  // a leaf but for the store's own locking
// Starts at 1, so an id of 0 never names a stored entry.
std::uint64_t g_next_id GUARDED_BY(g_lock) = 1;

std::vector<Owed> load() REQUIRES(g_lock) {
    store::Session st;
    const auto bytes = st.read_bytes(store::kOwedTransfers, kItemMax, 4);
    // A missing, empty or all-zero item means nothing is owed.
    if (std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; })) return {};
    auto r = codec::Reader::open(bytes, kMagic);
    std::vector<Owed> out;
    if (!r) {
        CPE_LOG(kLog, 1, "The owed TransferCompletes in the store do not check: dropped\n");
        return out;
    }
    const std::uint32_t n = r->u32();
    for (std::uint32_t i = 0; i < n && i < kMaxOwedTransfers; ++i) {
        Owed o;
        o.id = static_cast<std::uint64_t>(r->i64());
        cwmp::text::copy(o.outcome.command_key, r->text());
        o.outcome.start_time = r->i64();
        o.outcome.complete_time = r->i64();
        o.outcome.fault_struct.fault_code = static_cast<std::int32_t>(r->u32());
        cwmp::text::copy(o.outcome.fault_struct.fault_string, r->text());
        out.push_back(o);
    }
    // Any decoding failure drops the whole list, not just its damaged tail.
    if (!r->done()) {
        CPE_LOG(kLog, 1, "The owed TransferCompletes in the store do not check: dropped\n");
        out.clear();
    }
    return out;
}

void save(const std::vector<Owed>& all) REQUIRES(g_lock) {
    codec::Writer w;
    w.u32(static_cast<std::uint32_t>(all.size()));
    for (const Owed& o : all) {
        w.i64(static_cast<std::int64_t>(o.id));
        w.text(cwmp::text::view(o.outcome.command_key));
        w.i64(o.outcome.start_time);
        w.i64(o.outcome.complete_time);
        w.u32(static_cast<std::uint32_t>(o.outcome.fault_struct.fault_code));
        w.text(cwmp::text::view(o.outcome.fault_struct.fault_string));
    }
    store::Session st;
    // An empty list is stored as an empty item, which load reads as nothing owed.
    const bool ok = all.empty() ? st.write(store::kOwedTransfers, {}, 0)
                                : st.write(store::kOwedTransfers, w.sealed(kMagic), 0);
    if (!ok) CPE_LOG(kLog, 1, "Can't write item 0x%x into the configuration store\n", store::kOwedTransfers.id);
}

TR_tran_comp copy_of(const TR_tran_comp& o) {
    TR_tran_comp r;
    cwmp::text::copy(r.command_key, cwmp::text::view(o.command_key));
    r.start_time = o.start_time;
    r.complete_time = o.complete_time;
    r.fault_struct.fault_code = o.fault_struct.fault_code;
    cwmp::text::copy(r.fault_struct.fault_string, cwmp::text::view(o.fault_struct.fault_string));
    return r;
}

}  // namespace

int owe_transfer_complete(std::unique_ptr<TR_tran_comp> outcome, bool persist) {
    if (!outcome) return -1;
    if (persist) {
        cwmp::MutexLock lk(g_lock);
        std::vector<Owed> all = load();
        // Ids restart at 1 after a restart, so they are resynchronised from the store: with stored
        // ids 4 and 7, the new entry gets 8.
        for (const Owed& o : all) g_next_id = std::max(g_next_id, o.id + 1);
        Owed o;
        o.id = g_next_id++;
        o.outcome = copy_of(*outcome);
        all.push_back(o);
        // Entries are added one at a time, so at most one is over the cap; the oldest, at the
        // front, is dropped.
        if (all.size() > kMaxOwedTransfers) all.erase(all.begin());
        save(all);
        // The id lets owed_transfer_settled find the entry later; when persist is false, owed_id
        // is left as the caller set it.
        outcome->owed_id = o.id;
    }
    return add_req("TransferComplete", std::move(outcome));
}

void owed_transfer_settled(std::uint64_t id) {
    // Id 0 means the request was never stored, so there is nothing to remove.
    if (id == 0) return;
    cwmp::MutexLock lk(g_lock);
    std::vector<Owed> all = load();
    const auto before = all.size();
    std::erase_if(all, [id](const Owed& o) { return o.id == id; });
    // The item is rewritten only when an entry was actually removed.
    if (all.size() != before) save(all);
}

int restore_owed_transfers() {
    std::vector<Owed> all;
    {
        cwmp::MutexLock lk(g_lock);
        all = load();
        // g_lock is released before add_req and add_event run, so it is not held while other locks
        // are taken.
        for (const Owed& o : all) g_next_id = std::max(g_next_id, o.id + 1);
    }
    int queued = 0;
    for (const Owed& o : all) {
        auto r = std::make_unique<TR_tran_comp>(copy_of(o.outcome));
        r->owed_id = o.id;
        if (add_req("TransferComplete", std::move(r)) == 0) ++queued;
    }
    if (queued > 0) {
        CPE_LOG(kLog, 4, "%d TransferComplete owed from before the start\n", queued);
        (void)add_event("7 TRANSFER COMPLETE", all.front().outcome.command_key);
    }
    // Returns the number of requests queued; entries that add_req rejects remain in the store.
    return queued;
}

}  // namespace cwmp::state
