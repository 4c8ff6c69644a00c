// The Upload method and the HTTP POST of the router's configuration or log
// (docs/transfers.md).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/xml.h"
#include "state/cpe_task_list.h"
#include "state/transfer_records.h"

// The Upload request: 0 when a response or a fault response was built.
[[nodiscard]] int process_ul(cwmp::xml::Node* method);
// Fills the arguments; 0, or a fault code (9003) when URL, Username or
// Password is longer than its field.
[[nodiscard]] int get_ul_param(cwmp::xml::Node* method, TR_upload& ul);
// Status 1 and empty StartTime and CompleteTime below the response element.
[[nodiscard]] int gen_ul_resp(cwmp::xml::Node* response);
// The "trf_upload" task: send, then queue TransferComplete with "7 TRANSFER
// COMPLETE" and start a session; 0, or -1 when the outcome could not be
// queued.
[[nodiscard]] int handle_upload(TR_task task);
[[nodiscard]] int trf_upload(const TR_upload& ul, std::int64_t& start_time, std::int64_t& complete_time);
// 0 or a CWMP fault code.
[[nodiscard]] int dev_upload(std::string_view file_type, std::string_view url, std::string_view user,
                             std::string_view password);
// Fills buffer (its last byte stays NUL) with the named content function;
// its result, -1 when it is missing.
[[nodiscard]] int dev_upload_func(std::span<char> buffer, const char* func_name);
// Base64 of text (standard alphabet, padded); nullopt when memory is short.
std::optional<std::string> base64en(std::string_view text);
