// The download state record: a deferred download's arguments until it has
// run (state 0, "pending"), then its outcome until the ACS has been told
// (state 1, "outcome"); nothing when no download is owed. It survives the
// reboot that follows every deferred download, and a power cut at any
// moment: it is one store item (cwmp::store::kDownloadRecord), written whole
// and read back checked (state/record_codec.h), so a cut leaves the record
// before or after a change, never a part of each. A record that does not
// check is reported once as a failed transfer. A record kept by an earlier
// version in the items cwmp::store::download_state(0..10) is carried over at
// the first look.
#pragma once

#include <cstdint>
#include <string>

#include "state/transfer_records.h"

// 1 while the last Download was fetched at once, 0 when it was deferred. Set
// by the Download method, read where its task is placed and run (session
// handler thread).
extern int download_at_once_flag;

// Stores state 0 with a download's arguments (no attempt made yet), or state
// 1 with an outcome; -1 for any other state or when the store does not take
// the record. The path is not used (the record lives in the store); callers
// pass dl_conf_path.
[[nodiscard]] int write_dl_conf(const std::string& path, int state, const TR_download& record);
[[nodiscard]] int write_dl_conf(const std::string& path, int state, const TR_tran_comp& record);
// Reads the record of that kind: 0, or -1 when the record is not of that
// kind. The record stays: the arguments until the outcome replaces them, the
// outcome until the ACS has settled its TransferComplete.
int read_dl_conf(const std::string& path, TR_download& record);
int read_dl_conf(const std::string& path, TR_tran_comp& record);
// The stored state: 0 pending, 1 outcome, -1 nothing (or a damaged record).
[[nodiscard]] int flag_dl_conf(const std::string& path);

// Start-up, after the task file's walk: an outcome waiting to be reported
// (or a record that does not check, as a failed transfer) becomes the
// TransferComplete request with the events "M Download" (its command key)
// and "7 TRANSFER COMPLETE". 0, or -1 when they cannot be queued.
[[nodiscard]] int init_download_phase2();

namespace cwmp::state {

// Attempts at a pending download before it is given up and reported as
// failed: a download that cuts the power (or crashes the agent) every time
// would otherwise be run at every start for ever.
inline constexpr int kMaxDownloadAttempts = 3;

// An attempt at the pending download begins: the attempt is counted in the
// record first. True with the arguments; false when nothing is pending, or
// when the attempts are used up (the record then holds the failure, 9010,
// to report).
bool begin_download_attempt(TR_download& out);

// The ACS has settled the TransferComplete read from the download state
// record (answered it, or it was dropped): the record goes, unless a newer
// one has replaced it.
void download_outcome_settled();

}  // namespace cwmp::state
