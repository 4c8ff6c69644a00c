/*
 * Answers a Download or Upload request with fault 9004 when a task of the same kind is already
 * queued, logging under that method's source name.
 */
#include "transfer/transfer_args.h"

#include "rpc/soap_fault.h"
#include "rpc/soapgen.h"
#include "runtime/logger.h"

namespace cwmp::transfer {

std::optional<int> refuse_if_queued(cwmp::state::TaskKind kind, const char* method) {
    if (!cwmp::state::task_queued(kind)) return std::nullopt;
    const bool download = kind == cwmp::state::TaskKind::Download;
    const cwmp::LogSite log{8, download ? "download.c" : "upload.c"};
    CPE_LOG(log, 1, download ? "A Download is already queued\n" : "An Upload is already queued\n");
    // 0 once the fault response is built, -1 when even that fails.
    return gen_method_fault(xmlroot.get(), method, cwmp::rpc::fault::ResourcesExceeded) != nullptr ? 0 : -1;
}

}  // namespace cwmp::transfer
