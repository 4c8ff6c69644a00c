// The ParameterKey that SetParameterValues, AddObject and DeleteObject carry:
// checked before a request changes anything, stored through the device's
// `paramkey` slot function only as part of a request that applies whole.
#pragma once

#include <optional>
#include <string_view>

#include "rpc/param_value.h"

namespace cwmp::rpc {

// The key in the device's form; nullopt when it is longer than the device's
// text (the request is then refused with 9007 before anything changes).
std::optional<DeviceValue> parameter_key(std::string_view text);

// The key the device holds now, to put back when a request fails after the
// new one was stored; nullopt when the device cannot give it.
std::optional<DeviceValue> current_parameter_key();

// Stores `key`: 0 when done (a device answer of 1 sets `reboot`), else the
// CWMP fault (9007 refused by the device, 9002 any other failure).
[[nodiscard]] int store_parameter_key(DeviceValue key, bool& reboot);

// Puts `old` back after a request that failed; a failure is only logged.
void restore_parameter_key(DeviceValue old);

}  // namespace cwmp::rpc
