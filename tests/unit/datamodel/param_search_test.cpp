// Path lookup over the fixture trees.
#include "datamodel_fixture.h"

#include "base/text.h"

namespace {

using namespace dmtest;

class ParamSearchTest : public DataModelTest {};

// A trailing dot names an object and no trailing dot names a parameter. An instance number must be
// written without leading zeros and cannot be 0. long_tail has 256 minus 22 characters, because
// "InternetGatewayDevice." is 22 long: the full name is 256 characters and is refused, and with
// one character less it is 255, which passes the length check and is then simply not found.
TEST_F(ParamSearchTest, NamesAndTheirNodes) {
    load_fixture_trees();
    enum Kind { Object, Param, None };
    struct Case {
        std::string name;
        Kind kind;
        const char* message;  // logged when the name is not found; "" for none
    };
    const std::string long_tail(256 - std::string("InternetGatewayDevice.").size(), 'x');
    const Case cases[] = {
        {"InternetGatewayDevice.", Object, ""},
        {"Device.", Object, ""},
        {"InternetGatewayDevice", None, ""},
        {"InternetGatewayDevice.DeviceSummary", Param, ""},
        {"InternetGatewayDevice.NoSuchParameter", None, "parameter in full is not found\n"},
        {"InternetGatewayDevice.DeviceInfo.", Object, ""},
        {"InternetGatewayDevice.DeviceInfo.Manufacturer", Param, ""},
        {"InternetGatewayDevice.DeviceInfo.Manufacturer.", None, "layer search parameter path error\n"},
        {"InternetGatewayDevice.DeviceInfo.Manufacturer.X", None, "layer search parameter path error\n"},
        {"InternetGatewayDevice.DeviceInfo.Missing", None, "parameter in full path is not found\n"},
        {"InternetGatewayDevice.Layer3Forwarding.Forwarding.1.", Object, ""},
        {"InternetGatewayDevice.Layer3Forwarding.Forwarding.10.Enable", Param, ""},
        {"InternetGatewayDevice.Layer3Forwarding.Forwarding.1", None, "parameter in full path is not found\n"},
        {"InternetGatewayDevice.Layer3Forwarding.Forwarding.01.", None, "layer search parameter path error\n"},
        {"InternetGatewayDevice.Layer3Forwarding.Forwarding.0.", None, "layer search parameter path error\n"},
        {"InternetGatewayDevice.Layer3Forwarding.Forwarding.0.Enable", None, "layer search parameter path error\n"},
        {"InternetGatewayDevice..DeviceInfo.Manufacturer", None, "wrong parameter path\n"},
        {"InternetGatewayDevice.DeviceInfo..", None, "wrong parameter path\n"},
        {"DeviceX.DeviceInfo.", None, "tr098 tr181 Device is not match  string=DeviceX\n"},
        {".InternetGatewayDevice.", None, "tr098 tr181 Device is not match  string=\n"},
        {"Device.DeviceInfo.Manufacturer", Param, ""},
        {"Device.IP.Interface.", Object, ""},
        {"InternetGatewayDevice." + long_tail.substr(1), None, "parameter in full is not found\n"},
        {"InternetGatewayDevice." + long_tail, None, "parameter name length must <= 255\n"},
    };
    for (const Case& c : cases) {
        // The logger and its file are reset for each case, so a message, or an empty log, belongs
        // to this lookup alone.
        cwmp::reset_logger_for_tests();
        ASSERT_TRUE(cwmp::file::write_atomic(log_file_path, ""));
        ASSERT_EQ(init_logger(), 0);
        const cwmp::datamodel::Found f = param_search(c.name.c_str());
        switch (c.kind) {
        case Object:
            ASSERT_NE(f.obj, nullptr) << c.name;
            EXPECT_EQ(f.param, nullptr);
            // object_path rebuilds the dotted path from the node, which proves the node found is
            // the one named.
            EXPECT_EQ(cwmp::datamodel::object_path(*f.obj), c.name);
            break;
        case Param:
            ASSERT_NE(f.param, nullptr) << c.name;
            EXPECT_EQ(f.obj, nullptr);
            EXPECT_EQ(cwmp::datamodel::object_path(*f.param->parent) + f.param->name, c.name);
            break;
        case None:
            EXPECT_FALSE(f) << c.name;
            if (*c.message != '\0')
                EXPECT_TRUE(logged(c.message)) << c.name << "\n" << log();
            else
                EXPECT_EQ(log(), "") << c.name;
            break;
        }
    }
    // A null name yields the tr098 root as the object.
    const cwmp::datamodel::Found null_name = param_search(nullptr);
    EXPECT_EQ(null_name.obj, &root);
}

}  // namespace
