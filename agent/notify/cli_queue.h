// The local message queue as other programs see it: the key, the message
// layout and the text commands. Shared by the agent's queue thread and the
// sender cpe_notify, so both agree on every byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace cwmp::cli {

// The text of one message, its terminating NUL included.
inline constexpr std::size_t kTextSize = 256;
// Project identifier of the key.
inline constexpr int kProjectId = 255;
// Most names, paths or pairs one message may carry.
inline constexpr std::size_t kMaxItems = 99;
// The listening port that marks the running agent (CPE_CLI_PORT moves it).
inline constexpr int kDefaultPort = 1234;
// The file the key is made from, in the configuration directory.
inline constexpr const char* kKeyFile = "param.xml";

// One System V message: a type (any value; the agent takes messages in
// arrival order) and a NUL-terminated command line.
struct Message {
    long mtype = 1;
    char mtext[kTextSize]{};
};

// The key of the queue that belongs to a definition file (the configuration
// directory's param.xml); nullopt when the file cannot be examined.
std::optional<key_t> queue_key(const std::string& param_xml);

// The command line a received message holds: up to the first NUL. A
// message of the full size without a NUL was cut (or never ended) and holds
// no command: nullopt.
std::optional<std::string_view> message_text(const char* data, std::size_t received);

enum class Command {
    Bootstrap = 1,         // "1": the ACS changed; bootstrap
    ValueChanged = 2,      // "2 NAME...": values changed
    Logger = 3,            // "3 LEVEL MODE SIZE MODULE"
    MaxTryTime = 4,        // "4 COUNT"
    PeriodicInterval = 5,  // "5 SECONDS"
    AddObjects = 6,        // "6 PATH NUMBER [PATH NUMBER]..."
    DeleteObjects = 7,     // "7 PATH..."
    PeriodicEnable = 8,    // "8 0|1"
    PeriodicTime = 9,      // "9 SECONDS"
};

struct ParsedCommand {
    Command command = Command::Bootstrap;
    std::vector<std::string> names;                  // 2 (names), 7 (paths)
    std::vector<std::pair<std::string, int>> objects;  // 6
    std::array<int, 4> numbers{};                    // 3: all four; 4, 5, 8, 9: the first
    std::int64_t seconds = 0;                        // 9: the time, past 2038 too
};

// A command line, or why it is a wrong string. Fields are separated by runs
// of blanks (tabs and line ends count as blanks). Numbers are decimal with
// an optional sign and nothing else; values beyond an int are clamped.
// Fields beyond what a command reads are ignored.
struct ParseResult {
    std::optional<ParsedCommand> command;
    std::string error;
};
ParseResult parse_command(std::string_view line);

// The fields of a line.
std::vector<std::string_view> split_fields(std::string_view line);
// A whole decimal field; nullopt for anything else.
std::optional<int> decimal(std::string_view field);
// The same in 64 bits (values beyond them are clamped), for times.
std::optional<std::int64_t> decimal64(std::string_view field);

}  // namespace cwmp::cli
