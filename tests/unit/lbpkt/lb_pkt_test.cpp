// lb_pkt_gen's algorithm, from the bytes of the weights file to the bytes of
// the list file.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

#include "lb_pkt.h"

namespace {

using namespace std::string_view_literals;

cwmp::lbpkt::Result run(std::string_view input) {
    return cwmp::lbpkt::generate(cwmp::lbpkt::read_lines(input));
}

TEST(LbPkt, WeightsFileToListFile) {
    const struct {
        const char* name;
        std::string_view input;
        std::string_view output;
    } cases[] = {
        {"interleaved passes, written last first", "1 2 3\n3 1 2\n", "1 3 1 3 2 1 "},
        {"single WAN", "1\n4\n", "1 1 1 1 "},
        {"equal weights", "10 20\n2 2\n", "20 10 20 10 "},
        {"empty second line", "1 2 3\n\n", ""},
        {"no second line", "1 2 3\n", ""},
        {"empty file", "", ""},
        {"last line without newline", "1 2\n1 1", "2 1 "},
        {"third line ignored", "1 2\n1 1\n5 5\n", "2 1 "},
        {"extra weights ignored", "7\n2 9 9\n", "7 7 "},
        {"missing weights are 0", "1 2 3\n1\n", "1 "},
        {"zero weight leaves the WAN out", "1 2 3\n2 0 1\n", "1 3 1 "},
        // "1 2 \n" has a third token, the lone newline, which reads as 0.
        {"trailing space adds WAN 0", "1 2 \n3 4 5\n", "0 0 2 0 2 1 0 2 1 0 2 1 "},
        {"token without digits reads 0", "a 7\n2 1\n", "0 7 0 "},
        {"runs of spaces separate like one", "1  2\n1 1\n", "2 1 "},
        {"negative identifier kept", "-1 5\n1 1\n", "5 -1 "},
        {"negative weight counts as 0", "1 2\n-3 2\n", "2 2 "},
        // 31 characters fill the buffer: the rest of the line is the second
        // piece and becomes the weights ("4 1"); the real line 2 is ignored.
        {"long line split into pieces", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 1\n2 2\n", "1 1 1 2 1 "},
        // 31 characters and a newline: the newline alone is the second piece.
        {"newline left over is line 2", "1 2 3 4 5 6 7 8 9 10 11 12 13 1\n2 2\n", ""},
        {"30 characters and newline fit", "1 2 3 4 5 6 7 8 9 10 11 12 13 \n1 1\n", "2 1 "},
        {"a NUL ends the line", "1 2\0 3\n1 1 1\n"sv, "2 1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.input);
        EXPECT_FALSE(r.refused);
        EXPECT_EQ(r.output, c.output);
    }
}

TEST(LbPkt, ListsOverAMillionEntriesAreRefused) {
    const struct {
        const char* name;
        std::string_view input;
        long long length;
        bool refused;
    } cases[] = {
        {"exactly the limit", "1 2\n600000 400000\n", 1'000'000, false},
        {"one over", "1 2\n600000 400001\n", 1'000'001, true},
        {"sum beyond int", "1 2\n2147483647 2147483647\n", 2LL * INT_MAX, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.input);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.refused, c.refused);
        EXPECT_EQ(r.output.size(), c.refused ? 0u : 2u * 1'000'000);
        if (!c.refused) {
            // 200000 single entries of WAN 1 come last in the list, so first
            // in the file; the first pass (1 2) ends it.
            EXPECT_EQ(r.output.substr(0, 6), "1 1 1 ");
            EXPECT_EQ(r.output.substr(r.output.size() - 4), "2 1 ");
        }
    }
}

TEST(LbPkt, LeadingIntegerOfAToken) {
    const struct {
        std::string_view token;
        int value;
    } cases[] = {
        {"42", 42},         {"42\n", 42},        {"\n", 0},         {"", 0},
        {"x1", 0},          {"12ab", 12},        {"+5", 5},         {"-5", -5},
        {"\t7", 7},         {"-", 0},            {"2147483647", INT_MAX},
        {"99999999999", INT_MAX},                {"-2147483648", INT_MIN},
        {"-99999999999", INT_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(cwmp::lbpkt::leading_int(c.token), c.value) << '"' << c.token << '"';
}

}  // namespace
