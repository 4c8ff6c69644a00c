/*
 * Adding a name that already has an unreported node adds nothing, but once that node is marked
 * reported the same name gets a second node. Flushing then removes the reported node and keeps
 * only the unreported one.
 */
#include "datamodel/CLI.h"

#include <gtest/gtest.h>

namespace {

TEST(ChangedParams, OneUnreportedNodePerNameAndFlushRemovesReported) {
    ASSERT_EQ(init_changed_param_name_list(), 0);
    const char* a = "InternetGatewayDevice.DeviceInfo.ProvisioningCode";
    ASSERT_EQ(add_changed_param(a), 0);
    ASSERT_EQ(add_changed_param(a), 0);
    EXPECT_EQ(cwmp::datamodel::snapshot_changed_params().size(), 1u);
    {
        // The list is shared, so the flag is set under the same lock that guards the list.
        std::lock_guard lk(changed_param_name_list_lock);
        changed_param_name_list_head.front().reported = 1;
    }
    // Reported but not yet flushed: the name gets a second node.
    ASSERT_EQ(add_changed_param(a), 0);
    EXPECT_EQ(cwmp::datamodel::snapshot_changed_params().size(), 2u);
    EXPECT_EQ(flush_changed_param_list(), 0);
    const auto left = cwmp::datamodel::snapshot_changed_params();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].reported, 0);
    cwmp::datamodel::clear_changed_params();
}

}  // namespace
