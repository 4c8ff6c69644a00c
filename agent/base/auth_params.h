// The parameter list of an HTTP authentication header (a challenge's
// WWW-Authenticate or a client's Authorization, after the scheme word):
// name=value pairs separated by commas. One reader serves the agent as a
// client (the ACS's and the file servers' challenges) and as a server (the
// connection requests).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cwmp::http {

struct AuthParam {
    std::string_view name;  // blanks around it dropped; may be empty
    std::string value;      // quotes and backslash escapes undone
};

// Quoted values are read whole (commas included, a backslash escapes the
// next character; anything after the closing quote up to the next comma is
// dropped); unquoted ones run to the next comma, blanks around them
// dropped. A parameter without "=" has an empty value.
std::vector<AuthParam> read_auth_params(std::string_view params);

}  // namespace cwmp::http
