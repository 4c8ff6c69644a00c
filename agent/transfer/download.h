// The Download method, the HTTP fetch of the file into memory, and the
// download task that writes it to flash and reboots (docs/transfers.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/xml.h"
#include "session/auth.h"
#include "state/cpe_task_list.h"
#include "state/transfer_records.h"
#include "transfer/task_runner.h"

// Results of the last successful fetch (session handler thread, or main at
// start-up): the file body, its length and the image type the device's parse
// function gave it (1 firmware, 2 web content, 3 configuration file). Empty,
// 0 and 0 after a failed fetch and once the file is written.
extern std::vector<char> imageptr;
extern int dl_len;
extern int imagetype;

// The Download request: 0 when a response or a fault response was built.
[[nodiscard]] int process_dl(cwmp::xml::Node* method);
// Fills the arguments from the method's children; 0, or a fault code (9003)
// when URL, Username or Password is longer than its field.
[[nodiscard]] int get_dl_param(cwmp::xml::Node* method, TR_download& dl);
// DownloadResponse below xmlroot (a time of 0 gives an empty element); 0 or -1.
[[nodiscard]] int gen_dl_resp(int status, std::int64_t start_time, std::int64_t complete_time);
// Stops the router's other activity, then fetches; 0 or a CWMP fault code.
[[nodiscard]] int trf_download(const TR_download& dl, std::int64_t& start_time, std::int64_t& complete_time);
// The HTTP fetch; 0 (imageptr, dl_len, imagetype set) or a CWMP fault code.
[[nodiscard]] int dev_download_file(const TR_download& dl);
// The Authorization line answering the challenge in `response`: 0 (line
// built, or empty for an unknown scheme), -2 for a Basic challenge, -1 on
// failure.
[[nodiscard]] int get_auth_info(std::string_view response, std::string& line, std::string_view url,
                                std::string_view user, std::string_view password);
[[nodiscard]] int get_digest_param_value(std::string_view params, digest_auth_record& rec, std::string_view url,
                                         std::string_view user, std::string_view password);
// The path of an "http://" or "https://" URL ("/" when it has none); 0 or -1.
[[nodiscard]] int get_file_ser_path(std::string_view url, std::string& path);

// The "trf_download" task at the end of a session: 0 when the device is
// being rebooted.
[[nodiscard]] int handle_download(TR_task task);
// Fetch, write, record the outcome, reboot; 0 when the reboot function was
// called.
[[nodiscard]] int handle_download_task(const TR_download& dl);
// Start-up: re-runs a deferred download still pending in the store; -1 when
// none is.
[[nodiscard]] int init_download_phase1(TR_task task);
// Start-up, after the task file's walk: a download the agent accepted whose
// arguments are still pending (the task file was not written yet when the
// power went) runs now, so it is either done or reported; -1 when none is.
int resume_pending_download();

namespace cwmp::transfer {

// Registers Download and Upload with the dispatch and installs the task
// handlers; at start-up, after install_task_list.
void install_transfers();

}  // namespace cwmp::transfer
