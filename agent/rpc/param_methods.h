// Installs the handlers of the parameter and object methods in the dispatch
// table: GetParameterValues, SetParameterValues, GetParameterNames,
// GetRPCMethods, AddObject, DeleteObject (start-up, before the first session).
#pragma once

namespace cwmp::rpc {
void register_parameter_methods();
}  // namespace cwmp::rpc
