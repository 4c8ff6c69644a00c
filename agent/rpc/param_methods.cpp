/*
 * Binds six parameter and object method names to their handlers in the dispatch table. The result
 * of each registration is ignored, so start-up goes on whatever register_method answers.
 */
#include "rpc/param_methods.h"

#include "rpc/get_param_name.h"
#include "rpc/get_param_val.h"
#include "rpc/getrpcmeth.h"
#include "rpc/object.h"
#include "rpc/set_param_val.h"
#include "rpc/soaparser.h"

namespace cwmp::rpc {

void register_parameter_methods() {
    (void)register_method("GetParameterValues", process_get_param_val);
    (void)register_method("SetParameterValues", process_set_param_val);
    (void)register_method("GetParameterNames", process_getparamname);
    (void)register_method("GetRPCMethods", process_getrpc);
    (void)register_method("AddObject", process_addobj);
    (void)register_method("DeleteObject", process_delobj);
}

}  // namespace cwmp::rpc
