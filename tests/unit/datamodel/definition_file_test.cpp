// Loading the definition files: the text filter, the trees, the slots and
// the start-up walk over the device's instances.
#include "datamodel_fixture.h"

#include <gmock/gmock.h>

#include "base/text.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace dmtest;
namespace dm = cwmp::datamodel;

// The filter keeps text from the marker comment up to the first closing TR069 tag after it and
// drops what lies before and after. In between, as the first case shows, the whitespace between
// tags and the text inside elements go, while tags and their attributes stay as written. In every
// case here a fault comes with an empty result.
TEST(DefinitionFilter, KeepsTagsFromMarkerToEndTag) {
    struct Case {
        const char* in;
        dm::FilterFault fault;
        const char* out;
    };
    const Case cases[] = {
        {"<?xml?>junk<!--Param.xml v1--> \n<?xml version=\"1.0\"?>\n <TR069>\n  <p a=\"1\">text</p>\n</TR069>tail",
         dm::FilterFault::None, "<!--Param.xml v1--><?xml version=\"1.0\"?><TR069><p a=\"1\"></p></TR069>"},
        // Only the first end tag after the marker counts.
        {"</TR069><!--Param.xml--><TR069></TR069><TR069></TR069>", dm::FilterFault::None,
         "<!--Param.xml--><TR069></TR069>"},
        {"<?xml?><TR069></TR069>", dm::FilterFault::NoMarker, ""},
        {"</TR069><!--Param.xml--><TR069>", dm::FilterFault::NoEnd, ""},
        {"", dm::FilterFault::NoMarker, ""},
    };
    for (const Case& c : cases) {
        // The filter reports through this argument, so it starts from a known value that each
        // check below can compare against.
        dm::FilterFault fault = dm::FilterFault::None;
        EXPECT_EQ(dm::filter_definition_text(c.in, fault), c.out) << c.in;
        EXPECT_EQ(fault, c.fault) << c.in;
    }
}

class DefinitionFileTest : public DataModelTest {};

// load_fixture_trees reads both fixture files: the tr098 file gives root, named
// InternetGatewayDevice, and the tr181 file gives root181, named Device. Only the tr098 root is
// checked for a null parent and for its children.
TEST_F(DefinitionFileTest, BuildsBothTreesFromTheFiles) {
    load_fixture_trees();

    EXPECT_STREQ(root.name, "InternetGatewayDevice");
    EXPECT_STREQ(root181.name, "Device");
    EXPECT_EQ(root.parent, nullptr);
    EXPECT_THAT(child_names(&root), ElementsAre("DeviceInfo", "WANDevice", "Layer3Forwarding"));

    // File order P1..Pn comes out as P1, Pn, ..., P2.
    TR_obj* info = object("InternetGatewayDevice.DeviceInfo.");
    ASSERT_NE(info, nullptr);
    // Applying the rule above to these four, the file lists them as Manufacturer,
    // ProvisioningCode, UpTime, FirstUseDate. The first stays first and the rest come out
    // reversed.
    EXPECT_THAT(param_names(info), ElementsAre("Manufacturer", "FirstUseDate", "UpTime", "ProvisioningCode"));
    EXPECT_THAT(param_names(&root), ElementsAre("DeviceSummary", "LANDeviceNumberOfEntries"));

    // A path without a trailing dot names a parameter, so the Found carries it in param.
    const TR_param* manu = param_search("InternetGatewayDevice.DeviceInfo.Manufacturer").param;
    ASSERT_NE(manu, nullptr);
    // Each attribute of the param element lands in its own field. dev_func and access_list keep
    // the strings as written, and the parent link points back to the owning object.
    EXPECT_EQ(manu->type, 's');
    EXPECT_EQ(manu->rw, 0);
    EXPECT_EQ(manu->noti, 2);
    EXPECT_EQ(manu->noti_rw, 0);
    EXPECT_STREQ(manu->dev_func, "fake_str");
    EXPECT_STREQ(manu->access_list, "Subscriber");
    EXPECT_EQ(manu->parent, info);
    const TR_param* up = param_search("InternetGatewayDevice.DeviceInfo.UpTime").param;
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->type, 'u');
    EXPECT_EQ(up->noti, 1);
    EXPECT_EQ(up->noti_rw, 1);

    TR_obj* wan = object("InternetGatewayDevice.WANDevice.");
    ASSERT_NE(wan, nullptr);
    // Object attributes are read the same way: rw, max, and the names of the object and instance
    // functions that are later looked up in the plug-in.
    EXPECT_EQ(wan->rw, 2);
    EXPECT_EQ(wan->max, 4);
    EXPECT_STREQ(wan->obj_dev_func, "fake_obj");
    EXPECT_STREQ(wan->obj_instance_func, "fake_instances");

    // A 47-character object name of the TR-181 file stays whole.
    TR_obj* longname = object("Device.Services.X_Vendor_AVeryLongObjectNameOfFortySevenChars47.");
    ASSERT_NE(longname, nullptr);
    // The fault test below shows the tr098 file refusing an object name of 28 characters, so this
    // check shows the tr181 file accepting a longer one.
    EXPECT_EQ(std::string(longname->name).size(), 47u);
}

TEST_F(DefinitionFileTest, LocateHoldsTheInstanceNumbersOnThePath) {
    // The fake plug-in's instance functions report the numbers listed in these variables. The
    // start-up walk therefore adds WANDevice 2 and, inside it, WANConnectionDevice 3, which the
    // paths below rely on.
    set_env("FAKE_LIST_fake_instances", "2");
    set_env("FAKE_LIST_fake_sub_instances", "3");
    load_fixture_trees();
    struct Case {
        const char* path;
        std::array<std::int32_t, 4> locate;
    };
    // Each multi-instance level fills the next free slot of locate. An object inherits its
    // parent's numbers, and a list object adds none of its own. For example,
    // WANDevice.2.WANConnectionDevice.3. gives {2, 3, 0, 0}, and WANDevice.2.WANConnectionDevice.
    // keeps {2, 0, 0, 0}.
    const Case cases[] = {
        {"InternetGatewayDevice.", {0, 0, 0, 0}},
        {"InternetGatewayDevice.Layer3Forwarding.Forwarding.", {0, 0, 0, 0}},
        {"InternetGatewayDevice.Layer3Forwarding.Forwarding.1.", {1, 0, 0, 0}},
        {"InternetGatewayDevice.Layer3Forwarding.Forwarding.10.", {10, 0, 0, 0}},
        {"InternetGatewayDevice.WANDevice.2.", {2, 0, 0, 0}},
        {"InternetGatewayDevice.WANDevice.2.WANConnectionDevice.", {2, 0, 0, 0}},
        {"InternetGatewayDevice.WANDevice.2.WANConnectionDevice.3.", {2, 3, 0, 0}},
    };
    for (const Case& c : cases) {
        TR_obj* o = object(c.path);
        ASSERT_NE(o, nullptr) << c.path;
        EXPECT_EQ(o->locate, c.locate) << c.path;
    }
    // A template adds nothing.
    TR_obj* tmpl = object("InternetGatewayDevice.Layer3Forwarding.Forwarding.")->child.get();
    EXPECT_STREQ(tmpl->name, "0");
    EXPECT_EQ(tmpl->locate, (std::array<std::int32_t, 4>{0, 0, 0, 0}));
}

TEST_F(DefinitionFileTest, SecondFileReplacesTheSlotsItNames) {
    // After both files load, the first two slots hold the tr181 file's values, showing that the
    // later file overrides the slots it names.
    load_fixture_trees();
    EXPECT_STREQ(manu_dev_func, "fake_manu181");
    EXPECT_STREQ(dev_sys_cmd, "cmd181");
    EXPECT_STREQ(oui_dev_func, "fake_str");
    EXPECT_STREQ(dev_lib_path, "/lib/libnarv.so");
    EXPECT_STREQ(client_key_path, "/etc/cpe/client.key");
    EXPECT_STREQ(dev_factoryreset_func, "fake_noarg");
}

TEST_F(DefinitionFileTest, StartUpWalkAddsTheDeviceInstancesInItsOrder) {
    // The list "2,5,0,1" adds 2, 5 and 1 after the template, in the order reported. The 0 is
    // passed over rather than ending the list, since 1 after it is still added.
    set_env("FAKE_LIST_fake_instances", "2,5,0,1");
    set_env("FAKE_LIST_fake_sub_instances", "4");
    set_env("FAKE_LIST_fake_ip_instances", "1,3");
    load_fixture_trees();

    TR_obj* wan = object("InternetGatewayDevice.WANDevice.");
    EXPECT_THAT(child_names(wan), ElementsAre("0", "2", "5", "1"));
    EXPECT_THAT(child_names(object("Device.IP.Interface.")), ElementsAre("0", "1", "3"));

    // Objects inside the new instances are populated with their numbers in
    // locate; the same object inside the template is not.
    for (const char* n : {"2", "5", "1"}) {
        const std::string path = std::string("InternetGatewayDevice.WANDevice.") + n + ".WANConnectionDevice.";
        EXPECT_THAT(child_names(object(path.c_str())), ElementsAre("0", "4")) << path;
    }
    // wan->child is the template "0", and its child is the template's own WANConnectionDevice. The
    // walk never asks the plug-in for instances inside a template, so only "0" is there. The
    // journal check below confirms that no call is made with loc 0.0.0.0.
    EXPECT_THAT(child_names(wan->child->child.get()), ElementsAre("0"));
    const std::string j = journal();
    // WANDevice sits right under the root, so the walk asks for its instances with an all-zero
    // locate.
    EXPECT_THAT(j, HasSubstr("fake_instances loc=0.0.0.0\n"));
    EXPECT_THAT(j, HasSubstr("fake_sub_instances loc=2.0.0.0\nfake_sub_instances loc=5.0.0.0\n"
                             "fake_sub_instances loc=1.0.0.0\n"));
    EXPECT_EQ(j.find("fake_sub_instances loc=0.0.0.0"), std::string::npos);

    const TR_param* name = param_search("InternetGatewayDevice.WANDevice.5.WANConnectionDevice.4.Name").param;
    ASSERT_NE(name, nullptr);
    // Both instance numbers on the path end up in the parameter owner's locate: 5 for WANDevice,
    // then 4 for WANConnectionDevice.
    EXPECT_EQ(name->parent->locate, (std::array<std::int32_t, 4>{5, 4, 0, 0}));
}

TEST_F(DefinitionFileTest, StartUpWalkFailureStopsTheLoad) {
    struct Case {
        const char* list;
        const char* result;
        std::vector<std::string> messages;
    };
    // FAKE_RESULT sets what the instance function returns. A result of 1 is taken as a failed
    // device call. A result of 0 with "2,2" reports 2 twice, and the second add fails as a
    // duplicate. Either way the whole load returns -1, and j=0 names the tr098 file.
    const Case cases[] = {
        {"3", "1", {"call vendor device func fail!\n", "get instance_num fail!\n"}},
        {"2,2", "0", {"This instance number is eixst in tree:2!\n", "add object 2 fail!\n"}},
    };
    for (const Case& c : cases) {
        set_env("FAKE_LIST_fake_instances", c.list);
        set_env("FAKE_RESULT_fake_instances", c.result);
        // Each pass sets up the files and the plug-in itself and calls init_object_tree directly,
        // because this load is meant to fail.
        copy_fixture("param.xml");
        copy_fixture("param_tr181.xml");
        ASSERT_TRUE(install_plugin());
        EXPECT_EQ(init_object_tree(), -1) << c.list;
        for (const std::string& m : c.messages) EXPECT_TRUE(logged(m)) << m;
        EXPECT_TRUE(logged("init multi object fail!j=0 [j=0(tr098) j=1(tr181)]\n"));
    }
}

TEST_F(DefinitionFileTest, OneBuildReportsEveryFault) {
    // One file carries several faults: a missing rw, a missing type, an object name of 28
    // characters, a dev_func of 150 characters and an object without a name. Every one is logged,
    // so the build does not stop at the first fault. Only after all of them does it report the
    // tree failure and return -1.
    write_conf("param.xml",
               "<!--Param.xml--><?xml version=\"1.0\"?><TR069><funcs><lib name=\"x\"/></funcs><tree>"
               "<obj name=\"InternetGatewayDevice\">"  // no rw
               "<param name=\"A\" rw=\"0\" dev_func=\"f\"/>"  // no type
               "<obj name=\"ObjectNameOfTwentyEightChars\" rw=\"0\">"
               "<param name=\"B\" type=\"string\" rw=\"0\" dev_func=\"" + std::string(150, 'f') + "\"/>"
               "</obj>"
               "<obj rw=\"0\"/>"  // no name
               "</obj></tree></TR069>");
    copy_fixture("param_tr181.xml");
    EXPECT_EQ(init_object_tree(), -1);
    for (const char* m : {
             "parameter config file doesn't have writable content!\n",
             "paramter configfile lose parameter type!\n",
             "Populate TRF parameter fault!\n",
             "Object name length must <= 27 object name ObjectNameOfTwentyEightChars!\n",
             "Param dev_funv name length must <= 149 parameter name B!\n",
             "parameter configfile lose object name!\n",
             "Populate TRF object fault!\n",
             "create parameter tree fail!\n",
             "build object structure failed j=0 [j=0(tr098) j=1(tr181)]\n",
         })
        EXPECT_TRUE(logged(m)) << m;
}

// A lookup for rw or noti finds the first attribute that contains the name. For A, both lookups
// match inside noti_rw="2", so rw, noti and noti_rw all read 2. For B, noti is taken from
// noti_rw="0".
TEST_F(DefinitionFileTest, AttributesAreFoundByContainmentInWrittenOrder) {
    // noti_rw written first is also taken for rw and noti; a param written
    // after an obj child is read as an object.
    write_conf("param.xml",
               "<!--Param.xml--><?xml version=\"1.0\"?><TR069><funcs><lib name=\"x\"/></funcs><tree>"
               "<obj name=\"InternetGatewayDevice\" rw=\"0\">"
               "<param name=\"A\" type=\"int\" noti_rw=\"2\" dev_func=\"f\"/>"
               "<param name=\"B\" type=\"int\" rw=\"1\" noti_rw=\"0\" dev_func=\"f\"/>"
               "<obj name=\"X\" rw=\"0\"/>"
               "<param name=\"Y\" type=\"int\" rw=\"0\" dev_func=\"f\"/>"
               "</obj></tree></TR069>");
    copy_fixture("param_tr181.xml");
    ASSERT_TRUE(install_plugin());
    ASSERT_EQ(init_object_tree(), 0) << log();
    const TR_param* a = param_search("InternetGatewayDevice.A").param;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rw, 2);
    EXPECT_EQ(a->noti, 2);
    EXPECT_EQ(a->noti_rw, 2);
    const TR_param* b = param_search("InternetGatewayDevice.B").param;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->noti, 0);  // from noti_rw
    // Y, written as a param after the obj child X, is listed as a second child object of the root,
    // and it carries no parameters.
    EXPECT_THAT(child_names(&root), ElementsAre("X", "Y"));
    EXPECT_EQ(param_names(object("InternetGatewayDevice.Y.")).size(), 0u);
}

}  // namespace
