/*
 * Turns raw bytes from the router's message queue into a checked command, using pure helpers that
 * share no state. The queue key comes from ftok on the param.xml path, and message_text cuts the
 * received bytes at the first NUL. split_fields breaks the line at blanks, and decimal and
 * decimal64 read numbers that saturate instead of overflowing. parse_command then checks the first
 * field and each command's arguments, and it fills in either the command or an error text.
 */
#include "notify/cli_queue.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sys/ipc.h>

namespace cwmp::cli {

std::optional<key_t> queue_key(const std::string& param_xml) {
    const key_t key = ::ftok(param_xml.c_str(), kProjectId);
    // ftok gives -1 when it cannot derive a key, for example when the file cannot be examined.
    if (key == static_cast<key_t>(-1)) return std::nullopt;
    return key;
}

std::optional<std::string_view> message_text(const char* data, std::size_t received) {
    if (data == nullptr) return std::nullopt;
    // A NUL within the first kTextSize bytes ends the text there. When there is no NUL and the
    // whole buffer was filled, the message may have been cut by MSG_NOERROR, so it is refused.
    const std::size_t n = received < kTextSize ? received : kTextSize;
    const void* nul = std::memchr(data, '\0', n);
    if (nul != nullptr) return std::string_view(data, static_cast<std::size_t>(static_cast<const char*>(nul) - data));
    if (received >= kTextSize) return std::nullopt;
    return std::string_view(data, n);
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> out;
    // Runs of blanks count as one separator, and blanks at either end are dropped: "  3 a\tb\n"
    // gives "3", "a", "b".
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::optional<int> decimal(std::string_view f) {
    const std::optional<std::int64_t> v = decimal64(f);
    if (!v) return std::nullopt;
    // The value is clamped to the int range instead of wrapping: "99999999999" becomes 2147483647.
    return static_cast<int>(std::clamp<std::int64_t>(*v, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

std::optional<std::int64_t> decimal64(std::string_view f) {
    std::size_t i = 0;
    bool negative = false;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) negative = f[i++] == '-';
    // A lone sign or an empty field is not a number.
    if (i == f.size()) return std::nullopt;
    // The magnitude saturates at 2^63, which is in range only negated.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::uint64_t v = 0;
    for (; i < f.size(); ++i) {
        if (f[i] < '0' || f[i] > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(f[i] - '0');
        // v*10+d stays at or below 2^63 exactly when v <= floor((2^63-d)/10). Once v saturates it
        // stays at 2^63, so "9223372036854775808" and longer inputs give INT64_MAX, or INT64_MIN
        // when negated.
        v = v > (kLimit - d) / 10 ? kLimit : v * 10 + d;
    }
    if (negative) return v == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
    return v >= kLimit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
}

ParseResult parse_command(std::string_view line) {
    ParseResult r;
    const std::vector<std::string_view> f = split_fields(line);
    if (f.empty()) {
        r.error = "empty command";
        return r;
    }
    // The command must be one digit from 1 to 9, so "10", "+1" and "03" are refused as unknown.
    const std::optional<int> number = f[0].size() == 1 ? decimal(f[0]) : std::nullopt;
    if (!number || *number < 1 || *number > 9) {
        r.error = "unknown command";
        return r;
    }
    ParsedCommand c;
    c.command = static_cast<Command>(*number);
    const std::size_t args = f.size() - 1;

    // The numbers a command needs, from field 1 on.
    auto numbers = [&](std::size_t n) {
        // numbers(n) reads fields 1..n into c.numbers and ignores any fields after them.
        if (args < n) {
            r.error = "missing number";
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::optional<int> v = decimal(f[1 + i]);
            if (!v) {
                r.error = "not a number: " + std::string(f[1 + i]);
                return false;
            }
            c.numbers[i] = *v;
        }
        return true;
    };

    switch (c.command) {
    case Command::Bootstrap: break;
    case Command::ValueChanged:
    case Command::DeleteObjects:
        if (args == 0) {
            r.error = c.command == Command::ValueChanged ? "no parameter name" : "no object path";
            return r;
        }
        // kMaxItems bounds the count of names; the error text assumes that this count is 99.
        if (args > kMaxItems) {
            r.error = "more than 99 names";
            return r;
        }
        for (std::size_t i = 1; i < f.size(); ++i) c.names.emplace_back(f[i]);
        break;
    case Command::Logger:
        if (!numbers(4)) return r;
        break;
    case Command::MaxTryTime:
    case Command::PeriodicInterval:
        if (!numbers(1)) return r;
        break;
    case Command::PeriodicTime:
        if (!numbers(1)) return r;
        // decimal64 accepts every field that decimal accepted, so this dereference cannot fail.
        // The seconds keep the full 64-bit value, while numbers[0] holds the clamped int.
        c.seconds = *decimal64(f[1]);
        break;
    case Command::PeriodicEnable:
        if (!numbers(1)) return r;
        if (c.numbers[0] != 0 && c.numbers[0] != 1) {
            r.error = "periodic enable is 0 or 1";
            return r;
        }
        break;
    case Command::AddObjects:
        // Fields alternate between path and instance number: "7 A. 2 B. 3" gives 4 arguments and
        // so two pairs, while an odd count is refused.
        if (args == 0 || args % 2 != 0) {
            r.error = "object paths and instance numbers do not pair";
            return r;
        }
        if (args / 2 > kMaxItems) {
            r.error = "more than 99 pairs";
            return r;
        }
        for (std::size_t i = 1; i + 1 < f.size(); i += 2) {
            const std::optional<int> v = decimal(f[i + 1]);
            if (!v) {
                r.error = "not a number: " + std::string(f[i + 1]);
                return r;
            }
            c.objects.emplace_back(std::string(f[i]), *v);
        }
        break;
    }
    // The command is set only here, so a result with an error never carries a command.
    r.command = std::move(c);
    return r;
}

}  // namespace cwmp::cli
