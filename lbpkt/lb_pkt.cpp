/*
 * Turns the first two lines of the weights text into the list file's content. read_lines cuts the
 * input as a fixed buffer would, and parse_wans takes ids from the first piece and weights from
 * the second. generate sizes the list with list_length and refuses it over kMaxList, before
 * build_list and format_list produce it.
 */
#include "lb_pkt.h"

#include <algorithm>

#include "base/text.h"

namespace cwmp::lbpkt {


std::vector<std::string> read_lines(std::string_view input) {
    std::vector<std::string> lines;
    while (lines.size() < kLinesUsed && !input.empty()) {
        std::size_t n = std::min(input.size(), kLineBuffer - 1);
        const auto nl = input.substr(0, n).find('\n');
        // A newline within the first kLineBuffer - 1 characters ends the piece early; otherwise a
        // long line is cut at 31 characters and its rest becomes the next piece.
        if (nl != std::string_view::npos) n = nl + 1;
        std::string_view piece = input.substr(0, n);
        input.remove_prefix(n);
        // The buffer is a C string: whatever follows a NUL is not seen.
        piece = piece.substr(0, piece.find('\0'));
        lines.emplace_back(piece);
    }
    return lines;
}

std::vector<std::string_view> split_tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = std::min(line.find(' '), line.size());
        tokens.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return tokens;
}

int leading_int(std::string_view token) { return text::to_int(token); }

Wans parse_wans(std::span<const std::string> lines) {
    Wans w;
    if (lines.empty()) return w;
    for (const auto token : split_tokens(lines[0])) w.ids.push_back(leading_int(token));
    // Ids without a weight token keep 0; weight tokens beyond the ids are ignored.
    w.weights.assign(w.ids.size(), 0);
    if (lines.size() > 1) {
        const auto tokens = split_tokens(lines[1]);
        for (std::size_t k = 0; k < w.weights.size() && k < tokens.size(); ++k)
            w.weights[k] = leading_int(tokens[k]);
    }
    return w;
}

std::int64_t list_length(const Wans& wans) {
    std::int64_t total = 0;
    for (const int weight : wans.weights) total += std::max(weight, 0);
    return total;
}

std::vector<int> build_list(const Wans& wans) {
    std::vector<std::int64_t> left;
    for (const int weight : wans.weights) left.push_back(std::max(weight, 0));
    std::int64_t remain = list_length(wans);
    std::vector<int> list;
    list.reserve(static_cast<std::size_t>(remain));
    // Each pass emits every WAN with weight left once, so ids 7 8 with weights 1 2 give 7 8 8. The
    // loop ends because remain is the sum of left.
    while (remain != 0) {
        for (std::size_t k = 0; k < wans.ids.size(); ++k) {
            if (left[k] == 0) continue;
            list.push_back(wans.ids[k]);
            --left[k];
            --remain;
        }
    }
    return list;
}

std::string format_list(std::span<const int> list) {
    std::string out;
    out.reserve(list.size() * 4);
    // Reversed: the list 7 8 8 is written as "8 8 7 ".
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        out += std::to_string(*it);
        out += ' ';
    }
    return out;
}

Result generate(std::span<const std::string> lines) {
    Result r;
    const Wans wans = parse_wans(lines);
    r.length = list_length(wans);
    // Checked before build_list, so reserve never sees more than kMaxList entries.
    if (r.length > kMaxList) {
        r.refused = true;
        return r;
    }
    r.output = format_list(build_list(wans));
    return r;
}

}  // namespace cwmp::lbpkt
