// Reboot and FactoryReset, and the factory-reset flag: fr.conf in the
// configuration directory and the store item cwmp::store::kFactoryResetFlag,
// remembered across a restart so the next session reports "0 BOOTSTRAP".
// Both methods only record what is needed and queue a task that runs after
// the session.
#pragma once

#include <string>

#include "base/xml.h"

// 1 or 0 from the file's first byte; 0 for a missing file (created empty);
// -2 for an empty file; -1 when it cannot be read or created.
[[nodiscard]] int read_fr_conf(const std::string& path);
// Stores the flag in the store and replaces the file by the digit and
// three zero bytes; 0 or -1.
[[nodiscard]] int write_fr_conf(const std::string& path, int value);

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
