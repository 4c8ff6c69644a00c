#include "state/secret_names.h"

#include <array>

#include "base/text.h"

namespace cwmp::state {

namespace {

// Passwords of every kind (ACS, connection request, STUN, PPP, users), the
// WPA passphrases (KeyPassphrase, SAEPassphrase), the WPA pre-shared and WEP
// keys of both data models (PreSharedKey, WEPKey) and RADIUS secrets.
constexpr std::array<std::string_view, 5> kSecretEndings = {
    "Password", "Passphrase", "PreSharedKey", "WEPKey", "Secret",
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::span<const std::string_view> secret_name_endings() { return kSecretEndings; }

bool is_secret_name(std::string_view name) {
    while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    for (std::string_view ending : kSecretEndings)
        if (cwmp::text::iends_with(name, ending)) return true;
    return false;
}

}  // namespace cwmp::state
