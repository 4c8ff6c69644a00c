// The records of the file transfers: the arguments of a Download and of an
// Upload (carried by their tasks), and the outcome of a transfer (carried by
// the TransferComplete request the agent owes the ACS). Text fields are
// NUL-terminated and cut to their size, as the download state record in the
// configuration store keeps them.
#pragma once

#include <cstdint>

#include "base/text.h"

#include "state/cpe_req_list.h"

// Download arguments; kept with a deferred "trf_download" task and, until it
// has run, in the download state record.
struct TR_download {
    char command_key[cwmp::text::kCommandKeySize] = {};
    char file_type[65] = {};
    char url[257] = {};
    char username[257] = {};
    char password[257] = {};
    std::uint32_t file_size = 0;
    char target_file_name[257] = {};
    std::uint32_t delay_seconds = 0;
    char success_url[257] = {};
    char failure_url[257] = {};
};

// Upload arguments; kept with a "trf_upload" task (memory only: a restart
// loses them).
struct TR_upload {
    char command_key[cwmp::text::kCommandKeySize] = {};
    char file_type[65] = {};
    char url[257] = {};
    char username[257] = {};
    char password[257] = {};
    std::int32_t delay_seconds = 0;
};

// The outcome of one transfer, reported with TransferComplete. Owned by its
// request-list entry.
struct TR_tran_comp final : cwmp::state::RequestData {
    char command_key[cwmp::text::kCommandKeySize] = {};
    struct {
        std::int32_t fault_code = 0;  // 0: success
        char fault_string[256] = {};  // empty for success
    } fault_struct;
    std::int64_t start_time = 0;     // seconds since 1970 (UTC); 0: not known
    std::int64_t complete_time = 0;
    // Read from the download state record, which then stays until the ACS
    // has settled this request, so that a restart before that reports it
    // again.
    bool from_download_state = false;
    // Kept in the store of owed TransferCompletes under this number (0: not
    // kept there), until the ACS has settled it.
    std::uint64_t owed_id = 0;
};
