/*
 * Tests the list of changed parameter names and val_changed, which turns changed names into list
 * entries, a "4 VALUE CHANGE" event and a post on SEM_INFORM, depending on each parameter's
 * notification value. The first test works on the list alone. An unreported name is not added
 * twice, a reported one gets a new node, and flushing removes the reported nodes. The fixture
 * loads the data-model trees and empties the list, the events and the semaphore around each test.
 */
#include "state/changed_params.h"

#include <gtest/gtest.h>

namespace {

TEST(ChangedParams, OneUnreportedNodePerNameAndFlushRemovesReported) {
    ASSERT_EQ(init_changed_param_name_list(), 0);
    const char* a = "InternetGatewayDevice.DeviceInfo.ProvisioningCode";
    ASSERT_EQ(add_changed_param(a), 0);
    ASSERT_EQ(add_changed_param(a), 0);
    EXPECT_EQ(cwmp::state::snapshot_changed_params().size(), 1u);
    {
        // Flags the only node as reported directly, holding the list's lock.
        std::lock_guard lk(changed_param_name_list_lock);
        changed_param_name_list_head.front().reported = 1;
    }
    // Reported but not yet flushed: the name gets a second node.
    ASSERT_EQ(add_changed_param(a), 0);
    EXPECT_EQ(cwmp::state::snapshot_changed_params().size(), 2u);
    // Only the reported node goes; the new one stays, so one unreported entry is left.
    EXPECT_EQ(flush_changed_param_list(), 0);
    const auto left = cwmp::state::snapshot_changed_params();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].reported, 0);
    cwmp::state::clear_changed_params();
}

}  // namespace

#include <string>
#include <vector>

#include "../datamodel/datamodel_fixture.h"
#include "state/event_list.h"

namespace {

class ValChanged : public dmtest::DataModelTest {
protected:
    void SetUp() override {
        DataModelTest::SetUp();
        load_fixture_trees();
        cwmp::state::clear_changed_params();
        cwmp::state::clear_events();
        // Drains posts left by earlier tests, so try_wait later sees only what this test caused.
        while (SEM_INFORM.try_wait()) {
        }
    }
    void TearDown() override {
        cwmp::state::clear_changed_params();
        cwmp::state::clear_events();
        DataModelTest::TearDown();
    }
    // Gives the parameter `name` the notification `noti`; returns the name.
    static std::string with_noti(const char* name, int noti) {
        TR_param* p = param_search(name).param;
        EXPECT_NE(p, nullptr) << name;
        // A missing parameter fails the expectation but still returns the name.
        if (p != nullptr) p->noti = noti;
        return name;
    }
};

TEST_F(ValChanged, NotificationDecidesListEventAndSession) {
    const char* a = "InternetGatewayDevice.DeviceInfo.Manufacturer";
    const char* b = "InternetGatewayDevice.DeviceInfo.ProvisioningCode";
    // For example, {1, 2} returns 2, lists both names and posts a session. {7, 1} skips the 7, so
    // only b is listed and the result is 1.
    struct Case {
        int noti_a, noti_b;
        int result;
        std::size_t listed;
        bool event;
        bool session;
    } cases[] = {
        {0, 0, 0, 0, false, false},
        {1, 0, 1, 1, true, false},
        {2, 0, 2, 1, true, true},
        {1, 2, 2, 2, true, true},
        {7, 1, 1, 1, true, false},  // an unknown notification value is skipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.noti_a << "," << c.noti_b);
        const std::vector<std::string> names{with_noti(a, c.noti_a), with_noti(b, c.noti_b)};
        {
            std::lock_guard lk(tree_lock);
            EXPECT_EQ(val_changed(names), c.result);
        }
        EXPECT_EQ(cwmp::state::snapshot_changed_params().size(), c.listed);
        const auto events = cwmp::state::snapshot_events();
        EXPECT_EQ(events.size() == 1 && std::string(events[0].event_code) == "4 VALUE CHANGE", c.event);
        // try_wait consumes the post, and the clears below empty the list and events, so each case
        // starts fresh.
        EXPECT_EQ(SEM_INFORM.try_wait(), c.session);
        cwmp::state::clear_changed_params();
        cwmp::state::clear_events();
    }
}

TEST_F(ValChanged, UnknownNameStopsWithoutEventButKeepsEarlierNames) {
    const std::vector<std::string> names{with_noti("InternetGatewayDevice.DeviceInfo.Manufacturer", 2),
                                         "InternetGatewayDevice.DeviceInfo.NoSuchThing",
                                         with_noti("InternetGatewayDevice.DeviceInfo.ProvisioningCode", 1)};
    {
        std::lock_guard lk(tree_lock);
        // The walk stops at the unknown name: Manufacturer before it is listed, ProvisioningCode
        // after it is not, and no event or session follows despite notification 2.
        EXPECT_EQ(val_changed(names), -1);
    }
    const auto listed = cwmp::state::snapshot_changed_params();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_STREQ(listed[0].name, "InternetGatewayDevice.DeviceInfo.Manufacturer");
    EXPECT_TRUE(cwmp::state::snapshot_events().empty());
    EXPECT_FALSE(SEM_INFORM.try_wait());
    EXPECT_TRUE(logged("Not find InternetGatewayDevice.DeviceInfo.NoSuchThing.\n"));
}

}  // namespace
