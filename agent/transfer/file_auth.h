// How the file transfers authenticate to a file server, and how long a
// transfer may take. Shared by Download and Upload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/file_stream.h"

namespace cwmp::transfer {

// What answers a file server's 401: the Authorization line (without its line
// end), or the fault to report.
struct ChallengeAnswer {
    int fault = 0;
    std::string line;
};

// Credentials go to a file server only once it asks for them: Digest when
// offered (uri: the request's own path); Basic only after a Basic challenge,
// and only over https unless the store item kAllowBasicOverHttp allows it
// (a password in the clear to whoever answers on the wire otherwise: 9012,
// logged); any other scheme 9012; a 401 without a challenge 9002. `body` is
// the request's entity body (Digest with qop auth-int covers it).
ChallengeAnswer answer_challenge(std::string_view response, const FileServer& server, std::string_view method,
                                 std::string_view user, std::string_view password, std::string_view body = {});

// Whether the operator allows Basic credentials over plain http (store item
// kAllowBasicOverHttp, 1; default not).
bool basic_over_http_allowed();

// A transfer's whole time limit, in seconds of the agent's clock: a minute,
// and as long again as `bytes` take at the slowest rate a link is still
// taken to work at (kMinRate). Every read and write of the transfer also
// has its own limit; this one ends a server that sends a byte now and then.
inline constexpr std::int64_t kTransferBaseSeconds = 60;
inline constexpr std::int64_t kMinRate = 4096;  // bytes per second
std::int64_t transfer_deadline_seconds(std::uint64_t bytes);

}  // namespace cwmp::transfer
