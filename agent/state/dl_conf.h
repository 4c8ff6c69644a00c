// The download state record in the configuration store (items
// cwmp::store::download_state(0..10)): a deferred download's arguments until
// it has run (state "0"), then its outcome until the ACS has been told
// (state "1"); empty or "-1" when nothing is pending. It survives the reboot
// that follows every deferred download.
#pragma once

#include <string>

#include "state/transfer_records.h"

// 1 while the last Download was fetched at once, 0 when it was deferred. Set
// by the Download method, read where its task is placed and run (session
// handler thread).
extern int download_at_once_flag;

// Stores state 0 with a download's arguments, or state 1 with an outcome;
// -1 for any other state. The path is not used (the record lives in the
// store); callers pass dl_conf_path.
[[nodiscard]] int write_dl_conf(const std::string& path, int state, const TR_download& record);
[[nodiscard]] int write_dl_conf(const std::string& path, int state, const TR_tran_comp& record);
// Reads the record of that kind and sets the state to "-1": a record is read
// at most once. 0.
int read_dl_conf(const std::string& path, TR_download& record);
int read_dl_conf(const std::string& path, TR_tran_comp& record);
// The stored state as a number (an empty state reads as 0).
[[nodiscard]] int flag_dl_conf(const std::string& path);

// Start-up, after the task file's walk: an outcome waiting to be reported
// becomes the TransferComplete request with the events "M Download" (its
// command key) and "7 TRANSFER COMPLETE". 0, or -1 when they cannot be
// queued.
[[nodiscard]] int init_download_phase2();

namespace cwmp::state {
// The ACS has settled the TransferComplete read from the download state
// record (answered it, or it was dropped): the state becomes "-1" unless a
// newer record has replaced it.
void download_outcome_settled();
}  // namespace cwmp::state
