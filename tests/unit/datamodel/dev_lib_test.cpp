// Calls into the device plug-in.
#include "datamodel_fixture.h"

#include <gmock/gmock.h>

namespace {

using ::testing::HasSubstr;
using namespace dmtest;
namespace dm = cwmp::datamodel;

class DevLibTest : public DataModelTest {};

// With op 0 the plug-in fills the buffer, and fake_str writes the locate joined by dots, or "none"
// for a null locate. With op 1 it reads the value from the buffer, and its return value comes back
// unchanged.
TEST_F(DevLibTest, ParameterValuesTravelWithTheOwnersLocate) {
    ASSERT_TRUE(install_plugin());
    const std::int32_t locate[4] = {2, 5, 0, 0};
    char text[256] = {};
    EXPECT_EQ(call_dev_func("fake_str", 0, text, locate), 0);
    EXPECT_STREQ(text, "str:2.5.0.0");
    EXPECT_EQ(call_dev_func("fake_str", 0, text, nullptr), 0);  // slot functions have no locate
    EXPECT_STREQ(text, "str:none");

    std::int32_t v = 0;
    EXPECT_EQ(call_dev_func("fake_int", 0, &v, locate), 0);
    EXPECT_EQ(v, 42);
    v = 7;
    EXPECT_EQ(call_dev_func("fake_int", 1, &v, locate), 1);  // the write result is passed on
    EXPECT_THAT(journal(), HasSubstr("fake_int write 7 loc=2.5.0.0\n"));
    // The ret logged before the plug-in runs is -1. The ret logged after it is the plug-in's own
    // result.
    EXPECT_TRUE(logged("dlsym end, dev_func begins, ret = -1, func_name = fake_int\n"));
    EXPECT_TRUE(logged("dev_func end, ret = 1\n"));

    // The plug-in works on a copy: the tree's locate cannot be changed.
    std::int32_t own[4] = {1, 0, 0, 0};
    EXPECT_EQ(call_dev_func("fake_clobber", 0, text, own), 0);
    // fake_clobber writes into the locate it receives, yet own keeps its value.
    EXPECT_EQ(own[0], 1);
}

TEST_F(DevLibTest, LookupFailureLogsTheLoaderText) {
    ASSERT_TRUE(install_plugin());
    char text[256] = {};
    // A symbol that cannot be found gives -1, and the loader's own message is logged after "ERROR
    // : ".
    EXPECT_EQ(call_dev_func("fake_missing", 0, text, nullptr), -1);
    EXPECT_THAT(log(), HasSubstr("): ERROR : "));
    EXPECT_THAT(log(), HasSubstr("undefined symbol: fake_missing"));
    EXPECT_EQ(dev_func("fake_missing_too"), -1);
    EXPECT_THAT(log(), HasSubstr("undefined symbol: fake_missing_too\n"));

    // Without a plug-in nothing is looked up, not even in the agent itself.
    handle.reset();
    // Once the handle is reset, even getpid, which the process itself provides, is not found,
    // because lookups go only through the plug-in handle.
    EXPECT_EQ(dev_func("getpid"), -1);
    EXPECT_EQ(call_dev_func("getpid", 0, text, nullptr), -1);
    EXPECT_TRUE(logged("ERROR : device function library is not loaded\n"));
}

TEST_F(DevLibTest, TypedCallsPassTheirArguments) {
    ASSERT_TRUE(install_plugin());
    const dm::Locate locate{3, 0, 0, 0};

    std::int32_t instance = 0;
    // With op 0, call_object_func returns the instance number through the reference (7 here). With
    // op 1 it passes the given number, 4, together with the locate.
    EXPECT_EQ(dm::call_object_func("fake_obj", 0, instance, locate), 0);
    EXPECT_EQ(instance, 7);
    instance = 4;
    EXPECT_EQ(dm::call_object_func("fake_obj", 1, instance, locate), 0);
    EXPECT_THAT(journal(), HasSubstr("fake_obj op=1 instance=4 loc=3.0.0.0\n"));

    set_env("FAKE_LIST_fake_instances", "4,9");
    std::vector<std::int32_t> list(3, -1);
    // The list is filled with the reported numbers, and the slots left over become 0: "4,9" in
    // three slots gives {4, 9, 0}, and the -1s are overwritten.
    EXPECT_EQ(dm::call_instance_func("fake_instances", list, locate), 0);
    EXPECT_EQ(list, (std::vector<std::int32_t>{4, 9, 0}));

    EXPECT_EQ(dev_func("fake_noarg"), 5);

    std::vector<char> content(10240);
    // The buffer is passed with its size, which fake_content echoes in its text.
    EXPECT_EQ(dm::call_content_func("fake_content", content), 0);
    EXPECT_STREQ(content.data(), "content of 10240 bytes");

    char wan[256];
    EXPECT_EQ(dm::call_wan_func("fake_wan", wan), 0);
    EXPECT_STREQ(wan, "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.ExternalIPAddress");

    char image[] = {'I', 'M', 'G'};
    EXPECT_EQ(dm::call_parse_image("fake_parse", image, 2), 3);
    EXPECT_EQ(dm::call_flash_writer("fake_flash", image), 0);
    // The journal shows the parse before the flash write, in call order.
    EXPECT_THAT(journal(), HasSubstr("fake_parse IMG kind=2\nfake_flash IMG\n"));

    EXPECT_EQ(dm::call_parse_image("fake_none", image, 2), -1);
}

TEST_F(DevLibTest, ExceptionsStayInsideThePluginCall) {
    ASSERT_TRUE(install_plugin());
    // An exception thrown inside the plug-in is caught at the call, turned into -1 and logged.
    EXPECT_EQ(dev_func("fake_throw"), -1);
    EXPECT_TRUE(logged("device function fake_throw failed with an exception\n"));
}

TEST_F(DevLibTest, InitVexta) {
    ASSERT_TRUE(install_plugin());
    EXPECT_EQ(dm::call_init_vexta(), 0);
    EXPECT_THAT(journal(), HasSubstr("init_vexta\n"));
    set_env("FAKE_INIT_RESULT", "3");
    // The value in FAKE_INIT_RESULT becomes init_vexta's return value.
    EXPECT_EQ(dm::call_init_vexta(), 3);

    // A C++ plug-in may stay mapped after dlclose, so the build without
    // "init_vexta" is loaded from a path of its own.
    ASSERT_TRUE(handle.open(CPE_FAKE_PLUGIN_NOINIT)) << handle.error();
    EXPECT_EQ(dm::call_init_vexta(), -1);
    EXPECT_THAT(log(), HasSubstr("undefined symbol: init_vexta\n"));
}

TEST_F(DevLibTest, PluginLoading) {
    // Opening a path with no library fails, and error() names the path. loaded() then stays false.
    EXPECT_FALSE(handle.open(root_dir_ + "/lib/libnarv.so"));
    EXPECT_THAT(handle.error(), HasSubstr("libnarv.so"));
    EXPECT_FALSE(handle.loaded());

    ASSERT_TRUE(install_plugin());
    EXPECT_TRUE(handle.defines("fake_str"));
    EXPECT_FALSE(handle.defines("fake_missing"));
    // Reachable through the plug-in's own dependencies, but not its own.
    EXPECT_NE(handle.symbol("strcpy", nullptr), nullptr);
    EXPECT_FALSE(handle.defines("strcpy"));
}

}  // namespace
