// GetRPCMethods: the methods the agent answers.
#pragma once

#include "base/xml.h"

// Answers GetRPCMethods below xmlroot with the thirteen methods (its
// arguments are not read); 0, or -1 when the answer could not be built.
[[nodiscard]] int process_getrpc(cwmp::xml::Node* method);
