// Reboot and FactoryReset. Both methods only record what is needed and
// queue a task that runs after the session; the factory-reset flag they
// rely on is state/fr_conf.h.
#pragma once

#include "base/xml.h"

// Reboot: keeps the CommandKey (up to 32 characters) with the reboot-pending
// flag in the agent configuration, so the session after the restart reports
// "M Reboot" with it, and queues "dev_reboot". 0 when the response or a 9002
// fault was built.
[[nodiscard]] int process_reboot(cwmp::xml::Node* method);
// FactoryReset: queues "factory_reset"; -1 (no answer, the session ends) when
// it cannot be queued.
[[nodiscard]] int process_factoryreset(cwmp::xml::Node* method);

namespace cwmp::rpc {
// Installs Reboot and FactoryReset in the method dispatch (start-up).
void register_reboot_methods();
}  // namespace cwmp::rpc
