// Common set-up of the HTTP tests: a clean cookie and authentication state,
// the ACS URL of a test and known credentials.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "session/acs_url.h"
#include "session/auth.h"
#include "session/httparser.h"
#include "session/httpgen.h"

namespace testing_http {

// Mutable globals that test_credentials reads on every call, so a test can change them midway;
// SetUp puts them back for the next test.
inline std::string g_user = "Mufasa";
inline std::string g_password = "Circle Of Life";

inline std::optional<cwmp::session::AcsCredentials> test_credentials() {
    return cwmp::session::AcsCredentials{g_user, g_password};
}
// A credential source that yields nothing, for tests that install it in place of test_credentials.
inline std::optional<cwmp::session::AcsCredentials> no_credentials() { return std::nullopt; }

inline std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(CPE_TEST_DATA_DIR) + "/acs/" + name, std::ios::binary);
    // EXPECT rather than ASSERT: a missing fixture fails the test, but the function still returns,
    // with an empty string.
    EXPECT_TRUE(in.good()) << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class HttpTest : public ::testing::Test {
protected:
    // The state is reset before anything is installed, and an ACS URL that fails to load stops
    // SetUp through ASSERT.
    void SetUp() override {
        cwmp::session::reset_http_state();
        g_user = "Mufasa";
        g_password = "Circle Of Life";
        cwmp::session::set_credential_source(&test_credentials);
        ASSERT_EQ(cwmp::session::load_acs_connection("http://127.0.0.1:7547/dir/index.html"), 0);
    }
    void TearDown() override {
        // The source is removed before the state reset, so no test inherits another's source.
        cwmp::session::set_credential_source(nullptr);
        cwmp::session::reset_http_state();
    }
};

}  // namespace testing_http
