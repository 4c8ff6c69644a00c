// The factory-reset flag: fr.conf in the configuration directory and the
// store item cwmp::store::kFactoryResetFlag, remembered across a restart so
// that the next session reports "0 BOOTSTRAP".
#pragma once

#include <string>

// 1 or 0 from the file's first byte; 0 for a missing file (created empty);
// -2 for an empty file; -1 when it cannot be read or created.
[[nodiscard]] int read_fr_conf(const std::string& path);
// Stores the flag in the store and replaces the file by the digit and
// three zero bytes; 0 or -1.
[[nodiscard]] int write_fr_conf(const std::string& path, int value);
