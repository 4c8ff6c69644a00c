// The queue's wire format: what a received message holds and how a command
// line is read.
#include "notify/cli_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using cwmp::cli::Command;
using cwmp::cli::parse_command;

// Text ends at the first NUL; a message with no NUL is accepted when shorter than kTextSize and
// refused when it fills all kTextSize bytes, while kTextSize - 1 bytes plus a NUL are accepted.
TEST(CliQueue, MessageTextEndsAtTheFirstNulOrIsRefusedWhenCut) {
    char full[cwmp::cli::kTextSize];
    std::memset(full, 'a', sizeof full);
    const struct {
        std::string bytes;
        std::size_t received;
        std::optional<std::string> text;
    } cases[] = {
        {std::string("2 A.B\0junk", 10), 10, "2 A.B"},
        {"2 A.B", 5, "2 A.B"},  // a sender that leaves the NUL out
        {std::string("\0", 1), 1, ""},
        {std::string(full, sizeof full), sizeof full, std::nullopt},  // full size, never ended
        {std::string(full, sizeof full - 1) + std::string("\0", 1), sizeof full, std::string(sizeof full - 1, 'a')},
    };
    for (const auto& c : cases) {
        const auto got = cwmp::cli::message_text(c.bytes.data(), c.received);
        ASSERT_EQ(got.has_value(), c.text.has_value()) << c.bytes.size();
        if (got) {
            EXPECT_EQ(*got, *c.text);
        }
    }
}

TEST(CliQueue, CommandLines) {
    // One hundred names; removing the last gives 99, which pass, while the full line is refused.
    const std::string hundred_names = [] {
        std::string s = "2";
        for (int i = 0; i < 100; ++i) s += " A.B" + std::to_string(i);
        return s;
    }();
    // Ninety-nine object-and-number pairs pass; one more pair is refused.
    const std::string ninety_nine_pairs = [] {
        std::string s = "6";
        for (int i = 0; i < 99; ++i) s += " A. " + std::to_string(i + 1);
        return s;
    }();
    // numbers defaults to zeros and is always compared; names is checked only when a case lists
    // them, so the long lines skip that check.
    const struct {
        std::string line;
        bool ok;
        Command command;
        std::vector<std::string> names;
        std::array<int, 4> numbers;
    } cases[] = {
        {"1", true, Command::Bootstrap, {}, {}},
        {"1 extra fields are ignored", true, Command::Bootstrap, {}, {}},
        {"2 A.B", true, Command::ValueChanged, {"A.B"}, {}},
        {"  2\t A.B   C.D\n", true, Command::ValueChanged, {"A.B", "C.D"}, {}},
        {"3 2 1 0 12", true, Command::Logger, {}, {2, 1, 0, 12}},
        {"4 -3", true, Command::MaxTryTime, {}, {-3}},
        {"5 99999999999", true, Command::PeriodicInterval, {}, {2147483647}},
        {"7 A.1. B.12.", true, Command::DeleteObjects, {"A.1.", "B.12."}, {}},
        {"8 0", true, Command::PeriodicEnable, {}, {0}},
        {"9 +1262304000", true, Command::PeriodicTime, {}, {1262304000}},
        {hundred_names.substr(0, hundred_names.rfind(' ')), true, Command::ValueChanged, {}, {}},
        {ninety_nine_pairs, true, Command::AddObjects, {}, {}},
        // Wrong strings.
        {"", false, {}, {}, {}},
        {"   ", false, {}, {}, {}},
        {"0", false, {}, {}, {}},
        {"10 A.B", false, {}, {}, {}},
        {"02 A.B", false, {}, {}, {}},
        {"x", false, {}, {}, {}},
        {"2", false, {}, {}, {}},
        {hundred_names, false, {}, {}, {}},
        {"3 2 1 0", false, {}, {}, {}},
        {"4", false, {}, {}, {}},
        {"4 seven", false, {}, {}, {}},
        {"5 60s", false, {}, {}, {}},
        {"5 -", false, {}, {}, {}},
        {"6", false, {}, {}, {}},
        {"6 A.", false, {}, {}, {}},
        {"6 A. 1 B.", false, {}, {}, {}},
        {"6 A. one", false, {}, {}, {}},
        {ninety_nine_pairs + " A. 100", false, {}, {}, {}},
        {"7", false, {}, {}, {}},
        {"8 2", false, {}, {}, {}},
        {"9", false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        // Only the first 40 characters are traced, to keep messages short for the long lines.
        SCOPED_TRACE(c.line.substr(0, 40));
        const auto r = parse_command(c.line);
        // The parser's error text is printed when acceptance does not match.
        ASSERT_EQ(r.command.has_value(), c.ok) << r.error;
        if (!c.ok) {
            // Every refused line must carry an error message.
            EXPECT_FALSE(r.error.empty());
            continue;
        }
        EXPECT_EQ(r.command->command, c.command);
        if (!c.names.empty()) {
            EXPECT_EQ(r.command->names, c.names);
        }
        // For example, "5 99999999999" clamps to 2147483647 instead of being refused, and "9
        // +1262304000" accepts the plus sign.
        EXPECT_EQ(r.command->numbers, c.numbers);
    }
}

// Times travel in 64 bits: past 2038, and clamped (not wrapped) beyond.
TEST(CliQueue, PeriodicTimeKeepsSixtyFourBits) {
    // Values past the int64 range clamp to INT64_MAX or INT64_MIN.
    const struct {
        const char* line;
        std::int64_t seconds;
    } cases[] = {
        {"9 2224713600", 2224713600},
        {"9 -1", -1},
        {"9 9223372036854775807", INT64_MAX},
        {"9 9223372036854775808", INT64_MAX},
        {"9 99999999999999999999999", INT64_MAX},
        {"9 -9223372036854775808", INT64_MIN},
        {"9 -99999999999999999999999", INT64_MIN},
    };
    for (const auto& c : cases) {
        const auto r = parse_command(c.line);
        ASSERT_TRUE(r.command) << c.line << ": " << r.error;
        EXPECT_EQ(r.command->seconds, c.seconds) << c.line;
    }
}

TEST(CliQueue, PairsKeepTheirOrder) {
    const auto r = parse_command("6 A.B. 3 C. 12");
    ASSERT_TRUE(r.command);
    // Pairs come back in the order the line gives them, each path with the number after it.
    EXPECT_EQ(r.command->objects, (std::vector<std::pair<std::string, int>>{{"A.B.", 3}, {"C.", 12}}));
}

}  // namespace
