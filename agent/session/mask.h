// The masking of secrets in text that goes to the log. What counts as a
// secret is state/secret_names.h: one list serves the log and the Inform.
#pragma once

#include <string>
#include <string_view>

namespace cwmp::session {

// The text with every secret replaced by "***", for the log. The text is one
// whole message (an HTTP header, a header and its body, or a body alone):
// - the value of every Authorization and Proxy-Authorization header line;
// - the content of every element whose local name is secret (Password of
//   Download and Upload, ConnectionRequestPassword, ...);
// - the content of every Value whose Name (its sibling, or the Name just
//   before it) names a secret parameter (SetParameterValues,
//   GetParameterValuesResponse, Inform).
// Elements are read by their meaning, not their spelling: any namespace
// prefix, CDATA sections, comments and entity references in the text, blanks
// around a Name.
// The markup (from the first '<' on, where the agent's XML reader starts) is
// masked only when it is well-formed XML: readers repair broken markup each
// in its own way, so no reading of it can be sure to see every secret the
// agent's reader sees. Broken markup is left out of the log, and the text
// in its place says how long it was and where and why it broke; so is
// everything from a '<' inside the HTTP header block on.
std::string mask_secrets(std::string_view text);

// The Authorization line with its response value replaced by "***" (for the
// log).
std::string mask_digest_response(std::string_view line);

}  // namespace cwmp::session
