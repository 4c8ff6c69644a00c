// The retry back-off of failed sessions (post_retry) and its helpers.
#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

#include "runtime/global_res.h"
#include "session/comm.h"
#include "session/event.h"
#include "state/event_list.h"

namespace {

TEST(Retry, MyPow) {
    // Results that overflow stop at INT_MAX or INT_MIN according to their sign: 2^40 gives INT_MAX
    // and (-3)^41 gives INT_MIN. A negative exponent gives 1, and so does 0^0.
    const int cases[][3] = {{2, 0, 1},     {2, 10, 1024},     {5, 3, 125},     {-2, 3, -8},     {0, 0, 1},
                            {0, 5, 0},     {1, INT_MAX, 1},   {-1, 7, -1},     {2, 40, INT_MAX}, {-3, 41, INT_MIN},
                            {10, -1, 1}};
    for (const auto& c : cases) EXPECT_EQ(my_pow(c[0], c[1]), c[2]) << c[0] << "^" << c[1];
}

// Both bounds are inclusive, so 2000 draws from [20, 23] must hit 20 and 23; when high is below
// low the result is low, as 9 for (9, 3).
TEST(Retry, RandomTimeStaysInItsRange) {
    bool low_seen = false, high_seen = false;
    for (int i = 0; i < 2000; ++i) {
        const int r = get_random_time(20, 23);
        ASSERT_GE(r, 20);
        ASSERT_LE(r, 23);
        low_seen |= r == 20;
        high_seen |= r == 23;
    }
    EXPECT_TRUE(low_seen && high_seen);
    EXPECT_EQ(get_random_time(7, 7), 7);
    EXPECT_EQ(get_random_time(9, 3), 9);
}

// A random source that records the range of every draw and answers with one
// end of it.
std::vector<std::pair<int, int>> g_draws;
bool g_draw_high = false;
// Records each range asked for and returns one end of it, so the wait post_retry computes is known
// in advance.
int recording_source(int low, int high) {
    g_draws.emplace_back(low, high);
    return g_draw_high ? high : low;
}

class PostRetry : public testing::Test {
protected:
    // Resets the retry counters and SEM_INFORM, then installs recording_source; TearDown puts the
    // default source back by passing nullptr.
    void SetUp() override {
        ASSERT_EQ(init_event_list(), 0);
        g_draws.clear();
        g_draw_high = false;
        inform_retry = 0;
        final_retry_interval = 0;
        SEM_INFORM.reset(0);
        cwmp::session::set_random_source(&recording_source);
    }
    void TearDown() override {
        cwmp::session::set_random_source(nullptr);
        cwmp::state::clear_events();
        inform_retry = 0;
        final_retry_interval = 0;
        retry_interval = 0;
        SEM_INFORM.reset(0);
    }
};

TEST_F(PostRetry, EachRetryDrawsFromItsOwnRange) {
    // Retry n draws from [5 * 2^(n-1), 10 * 2^(n-1)]; the first two waits are
    // fixed, the later ones are the draw less 5 seconds.
    struct Case {
        int n, low, high, wait_low, wait_high;
    };
    // Retry 3 draws from [20, 40], so the wait is 20 - 5 = 15 at the low end and 40 - 5 = 35 at
    // the high end; retries 1 and 2 wait 5 and 11 whatever the draw.
    const Case cases[] = {
        {1, 5, 10, 5, 5},           {2, 10, 20, 11, 11},        {3, 20, 40, 15, 35},
        {4, 40, 80, 35, 75},        {5, 80, 160, 75, 155},      {6, 160, 320, 155, 315},
        {7, 320, 640, 315, 635},    {8, 640, 1280, 635, 1275},  {9, 1280, 2560, 1275, 2555},
        {10, 2560, 5120, 2555, 5115},
    };
    for (const bool high : {false, true}) {
        g_draw_high = high;
        g_draws.clear();
        // Both counters are reset between passes, so the second pass starts again at retry 1 and
        // g_draws holds exactly n entries after retry n.
        inform_retry = 0;
        for (const Case& c : cases) {
            EXPECT_EQ(post_retry(), 0);
            EXPECT_EQ(inform_retry.load(), c.n);
            ASSERT_EQ(g_draws.size(), static_cast<std::size_t>(c.n)) << c.n;
            EXPECT_EQ(g_draws.back(), std::make_pair(c.low, c.high)) << c.n;
            EXPECT_EQ(retry_interval.load(), high ? c.wait_high : c.wait_low) << c.n << (high ? " high" : " low");
        }
        // final_retry_interval holds the tenth draw: 2560 at the low end and 5120 at the high end.
        EXPECT_EQ(final_retry_interval.load(), high ? 5120 : 2560);
    }
}

TEST_F(PostRetry, CountStopsAtTenAndLaterRetriesWaitAsLongAsTheTenth) {
    g_draw_high = true;
    // Starting at 9 means one call reaches the cap of 10; the calls after it keep the wait of 5115
    // without drawing, which the single entry in g_draws shows.
    inform_retry = 9;
    ASSERT_EQ(post_retry(), 0);
    EXPECT_EQ(inform_retry.load(), 10);
    EXPECT_EQ(retry_interval.load(), 5115);
    // Later draws would give other values; none is made.
    g_draw_high = false;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(post_retry(), 0);
        EXPECT_EQ(inform_retry.load(), 10);
        EXPECT_EQ(retry_interval.load(), 5115);
    }
    EXPECT_EQ(g_draws.size(), 1u);
    EXPECT_EQ(final_retry_interval.load(), 5120);
}

// Two calls leave one "M RETRY CONNECT" entry, queued after the existing "1 BOOT", yet SEM_INFORM
// is posted on each call, so its value is 2.
TEST_F(PostRetry, QueuesOneRetryEventAndWakesTheSessionCycle) {
    ASSERT_EQ(add_event("1 BOOT", ""), 0);
    ASSERT_EQ(post_retry(), 0);
    ASSERT_EQ(post_retry(), 0);
    std::vector<std::string> codes;
    for (const auto& e : cwmp::state::snapshot_events()) codes.emplace_back(e.event_code);
    EXPECT_EQ(codes, (std::vector<std::string>{"1 BOOT", "M RETRY CONNECT"}));
    EXPECT_EQ(SEM_INFORM.value(), 2u);
}

}  // namespace
