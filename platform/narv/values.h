// Checks of the values the router accepts, and their text forms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "spec.h"

namespace cwmp::narv {

// Longest text a value buffer of the agent holds, in bytes.
inline constexpr std::size_t kTextBytes = 255;

// A written text is acceptable for the parameter: length (in characters, as
// the data model counts it, and it must fit the agent's buffer), choices,
// format.
bool valid_text(const ParamSpec& spec, std::string_view v);
// A stored text as it is read: at most `max_chars` characters and
// kTextBytes bytes, never cut inside a character.
std::string_view readable_text(std::string_view v, int max_chars);
// A written integer (i: signed, u: the int32 taken as unsigned, b: 0 or 1)
// is within the parameter's range.
bool valid_number(const ParamSpec& spec, long long v);

bool is_ipv4(std::string_view v);
bool is_date_time(std::string_view v);
bool is_base64(std::string_view v);

// The integer a stored text stands for, by type letter: b accepts 0/1 and
// true/false, u 0..4294967295, i int32. Leading decimal digits are taken.
std::optional<long long> number_of(char type, std::string_view text);

// The int32 handed to the agent for a number (u wraps into int32).
int to_wire(long long v);
// The number an int32 from the agent stands for (u: taken as unsigned).
long long from_wire(char type, int v);

}  // namespace cwmp::narv
