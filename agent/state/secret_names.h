// What counts as a secret: the names of the parameters and SOAP elements
// whose values never appear in the log nor in an Inform.
#pragma once

#include <span>
#include <string_view>

namespace cwmp::state {

// Name endings (ASCII case-insensitive) of the parameters and SOAP elements
// that carry secrets: passwords, Wi-Fi passphrases and keys (WEP and WPA, in
// both data models), RADIUS shared secrets.
std::span<const std::string_view> secret_name_endings();

// Whether a parameter name (blanks around it ignored) or an element's local
// name ends in one of the secret endings.
bool is_secret_name(std::string_view name);

}  // namespace cwmp::state
