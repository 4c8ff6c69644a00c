// lb_pkt_gen's algorithm: WAN identifiers and load-balancing weights in, an
// interleaved packet-distribution list out. Kept apart from main so that it
// can be tested on strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/root_path.h"

namespace cwmp::lbpkt {

inline constexpr std::string_view kWeightPath = "/var/nat/lb_wan_weight";
inline constexpr std::string_view kListPath = "/var/nat/lb_pkt_list";

// Lines are read through a buffer of this size: a line piece holds at most
// kLineBuffer - 1 characters, its newline included.
inline constexpr std::size_t kLineBuffer = 32;
inline constexpr std::size_t kLinesUsed = 2;
// No more of the weights file than this can matter.
inline constexpr std::size_t kInputUsed = kLinesUsed * (kLineBuffer - 1);
// Longest list written; a longer one is refused.
inline constexpr std::int64_t kMaxList = 1'000'000;

using cwmp::sys::root_path;

// The first kLinesUsed pieces of the input as the line buffer reads them: a
// piece ends after a newline or after kLineBuffer - 1 characters, so a long
// line yields several pieces. Each piece ends at its first NUL, if any.
std::vector<std::string> read_lines(std::string_view input);

// The tokens of a line: runs of characters other than ' ' (a newline stays
// attached to the last token).
std::vector<std::string_view> split_tokens(std::string_view line);

// The leading decimal integer of a token, after optional white space and a
// sign; 0 when there are no digits. Out-of-range values saturate.
int leading_int(std::string_view token);

struct Wans {
    std::vector<int> ids;      // from line 1, one per token
    std::vector<int> weights;  // from line 2, same count as ids, missing ones 0
};
Wans parse_wans(std::span<const std::string> lines);

// Entries of the list: the sum of the weights, a negative weight counting as 0.
std::int64_t list_length(const Wans& wans);

// The list in order of construction: pass after pass, every WAN with weight
// left, in input order. Callers check list_length first.
std::vector<int> build_list(const Wans& wans);

// The output file's content: the entries from last to first, each followed
// by one space.
std::string format_list(std::span<const int> list);

struct Result {
    std::string output;       // content of the list file
    std::int64_t length = 0;  // entries the weights ask for
    bool refused = false;     // length over kMaxList: output is empty
};
Result generate(std::span<const std::string> lines);

}  // namespace cwmp::lbpkt
