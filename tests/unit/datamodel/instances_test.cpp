// Adding and deleting instances of multi-instance objects.
#include "datamodel_fixture.h"

#include <gmock/gmock.h>

namespace {

using ::testing::ElementsAre;
using namespace dmtest;

class InstancesTest : public DataModelTest {
protected:
    // A fatal failure in SetUp skips the test body, so the two cached list objects are never null
    // inside a test.
    void SetUp() override {
        DataModelTest::SetUp();
        load_fixture_trees();
        wan_ = object("InternetGatewayDevice.WANDevice.");
        fwd_ = object("InternetGatewayDevice.Layer3Forwarding.Forwarding.");
        ASSERT_NE(wan_, nullptr);
        ASSERT_NE(fwd_, nullptr);
    }
    TR_obj* wan_ = nullptr;
    TR_obj* fwd_ = nullptr;
};

TEST_F(InstancesTest, NewInstanceIsACopyOfTheTemplateInFileOrder) {
    TR_param* tmpl_enable = param_search("InternetGatewayDevice.WANDevice.0.Enable").param;
    // A path ending in instance 0 is rejected, so the template can only be reached through child.
    EXPECT_EQ(tmpl_enable, nullptr);  // no path reaches the template
    // This value is set in memory only, so seeing it in the copy shows that the copy takes the
    // template's current fields.
    wan_->child->first_param->noti = 2;  // template values are copied as they are

    ASSERT_EQ(add_object_tree(3, wan_), 0);
    EXPECT_THAT(child_names(wan_), ElementsAre("0", "3"));
    EXPECT_THAT(param_names(wan_->child.get()), ElementsAre("WANAccessType", "Status", "Enable"));
    TR_obj* inst = object("InternetGatewayDevice.WANDevice.3.");
    ASSERT_NE(inst, nullptr);
    // The copy restores file order: the template's WANAccessType, Status, Enable becomes
    // WANAccessType, Enable, Status in the instance.
    EXPECT_THAT(param_names(inst), ElementsAre("WANAccessType", "Enable", "Status"));
    EXPECT_EQ(inst->parent, wan_);
    EXPECT_EQ(inst->locate, (std::array<std::int32_t, 4>{3, 0, 0, 0}));
    EXPECT_EQ(inst->first_param->noti, 2);
    EXPECT_STREQ(inst->first_param->access_list, "Subscriber");
    // Each copied parameter points at the new instance, not at the template.
    for (const TR_param* p = inst->first_param.get(); p != nullptr; p = p->next.get()) EXPECT_EQ(p->parent, inst);

    // Its sub-objects come along, with their own template and no instances.
    TR_obj* conn = object("InternetGatewayDevice.WANDevice.3.WANConnectionDevice.");
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->parent, inst);
    EXPECT_EQ(conn->rw, 2);
    EXPECT_STREQ(conn->obj_instance_func, "fake_sub_instances");
    // The sub-object inherits the instance's {3, 0, 0, 0}. Adding instance 6 inside it below gives
    // {3, 6, 0, 0}.
    EXPECT_EQ(conn->locate, (std::array<std::int32_t, 4>{3, 0, 0, 0}));
    EXPECT_THAT(child_names(conn), ElementsAre("0"));
    EXPECT_EQ(conn->child->parent, conn);

    ASSERT_EQ(add_object_tree(6, conn), 0);
    const TR_param* name = param_search("InternetGatewayDevice.WANDevice.3.WANConnectionDevice.6.Name").param;
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->parent->locate, (std::array<std::int32_t, 4>{3, 6, 0, 0}));
}

TEST_F(InstancesTest, DuplicateOrMissingTemplateLeavesTheTreeAsItWas) {
    ASSERT_EQ(add_object_tree(3, fwd_), 0);
    // Adding 3 a second time, adding 10 (already in the file) and adding 0 (the template's name)
    // all return -1 and leave the list as it was. New instances are appended, so 3 follows 10.
    EXPECT_EQ(add_object_tree(3, fwd_), -1);
    EXPECT_TRUE(logged("This instance number is eixst in tree:3!\n"));
    EXPECT_EQ(add_object_tree(10, fwd_), -1);  // written in the file
    EXPECT_EQ(add_object_tree(0, fwd_), -1);   // the template's name
    EXPECT_THAT(child_names(fwd_), ElementsAre("0", "1", "10", "3"));

    // DeviceInfo has no child named "0" to copy from, so the add is refused.
    EXPECT_EQ(add_object_tree(1, object("InternetGatewayDevice.DeviceInfo.")), -1);
    EXPECT_TRUE(logged("config file fault first name is '0'!\n"));
}

TEST_F(InstancesTest, CopyThatRunsOutOfMemoryIsNotLinked) {
    // The copy needs eight nodes (instance, parameters, sub-object, its
    // template and parameters): let it fail at each step in turn.
    for (long limit = 0; limit < 8; ++limit) {
        // Each limit from 0 to 7 stops the copy at a different node. Resetting to -1 before the
        // check lets the final add succeed, which shows that nothing half-built stayed behind.
        cwmp::datamodel::set_node_allocation_limit(limit);
        EXPECT_EQ(add_object_tree(4, wan_), -1) << limit;
        cwmp::datamodel::set_node_allocation_limit(-1);
        EXPECT_THAT(child_names(wan_), ElementsAre("0")) << limit;
    }
    EXPECT_TRUE(logged("call add sub object fail!\n"));
    ASSERT_EQ(add_object_tree(4, wan_), 0);
}

TEST_F(InstancesTest, DeleteUnlinksOneInstanceAndKeepsItsNeighbours) {
    ASSERT_EQ(add_object_tree(7, fwd_), 0);
    TR_obj* ten = object("InternetGatewayDevice.Layer3Forwarding.Forwarding.10.");
    // del_object takes the list object and one of its instances. Removing 10 from between 1 and 7
    // keeps both neighbours linked.
    ASSERT_EQ(del_object(fwd_, ten), 0);
    EXPECT_THAT(child_names(fwd_), ElementsAre("0", "1", "7"));
    EXPECT_EQ(object("InternetGatewayDevice.Layer3Forwarding.Forwarding.10."), nullptr);
    EXPECT_NE(param_search("InternetGatewayDevice.Layer3Forwarding.Forwarding.7.Enable").param, nullptr);

    ASSERT_EQ(del_object(fwd_, object("InternetGatewayDevice.Layer3Forwarding.Forwarding.7.")), 0);
    EXPECT_THAT(child_names(fwd_), ElementsAre("0", "1"));
    EXPECT_TRUE(logged("have deleted object!\n"));

    // Neither the template nor another object's instance can be deleted here.
    EXPECT_EQ(del_object(fwd_, fwd_->child.get()), -1);
    ASSERT_EQ(add_object_tree(1, wan_), 0);
    EXPECT_EQ(del_object(fwd_, object("InternetGatewayDevice.WANDevice.1.")), -1);
    EXPECT_THAT(child_names(fwd_), ElementsAre("0", "1"));

    // An instance with sub-objects and their instances goes as a whole.
    TR_obj* conn = object("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.");
    ASSERT_EQ(add_object_tree(2, conn), 0);
    // Deleting WANDevice.1 also takes its WANConnectionDevice list and the instance 2 added to it.
    ASSERT_EQ(del_object(wan_, object("InternetGatewayDevice.WANDevice.1.")), 0);
    EXPECT_THAT(child_names(wan_), ElementsAre("0"));
}

}  // namespace
