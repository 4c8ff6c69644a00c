// The TransferCompletes the agent owes the ACS, besides the one the download
// state record keeps: an Upload's outcome must survive a reboot (a Download
// of the same session reboots the device right after), a restart and a
// power cut until the ACS has answered it. They are kept in one store item
// (cwmp::store::kOwedTransfers), written whole and read back checked.
#pragma once

#include <cstddef>
#include <memory>

#include "state/transfer_records.h"

namespace cwmp::state {

// Most outcomes kept; the oldest goes when one more comes (an ACS that never
// answers cannot make the item grow without end).
inline constexpr std::size_t kMaxOwedTransfers = 16;

// Queues the TransferComplete request for the outcome and keeps it in the
// store first; 0, or -1 when it could not be queued. The store failing only
// costs the durability (logged).
[[nodiscard]] int owe_transfer_complete(std::unique_ptr<TR_tran_comp> outcome, bool persist = true);

// The ACS has settled a request that was kept (answered it, or it was
// dropped after its retries): it leaves the store.
void owed_transfer_settled(std::uint64_t id);

// Start-up: the outcomes kept by an earlier run go back on the request
// list, with the event "7 TRANSFER COMPLETE" (the first one's command key).
// The number of requests queued.
int restore_owed_transfers();

}  // namespace cwmp::state
