// Definition file loader: filter, parse, tree build and slot list, then a
// few lookups over whatever tree came out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "runtime/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    def_level = 0;  // no logging: the log is not open here
    const std::string text(reinterpret_cast<const char*>(data), size);
    cwmp::datamodel::LoadOptions options;
    options.walk_instances = false;
    options.attributes = cwmp::datamodel::AttrUse::Skip;
    for (int pass : {cwmp::datamodel::kPassTr098, cwmp::datamodel::kPassTr181}) {
        (void)cwmp::datamodel::load_definition_text(pass, text, options);
    }
    for (const char* name : {"InternetGatewayDevice.", "InternetGatewayDevice.A", "Device.A.B.",
                             "Device.A.1.B", "InternetGatewayDevice.A.0.B"})
        (void)param_search(name);
    cwmp::datamodel::clear_tree(root);
    cwmp::datamodel::clear_tree(root181);
    cwmp::datamodel::clear_slots();
    return 0;
}
