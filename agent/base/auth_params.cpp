#include "base/auth_params.h"

namespace cwmp::http {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<AuthParam> read_auth_params(std::string_view p) {
    std::vector<AuthParam> out;
    std::size_t i = 0;
    const std::size_t n = p.size();
    while (i < n) {
        while (i < n && (is_blank(p[i]) || p[i] == ',')) ++i;
        if (i >= n) break;
        const std::size_t name0 = i;
        while (i < n && p[i] != '=' && p[i] != ',') ++i;
        AuthParam param{trim(p.substr(name0, i - name0)), {}};
        if (i < n && p[i] == '=') {
            ++i;
            while (i < n && is_blank(p[i])) ++i;
            if (i < n && p[i] == '"') {
                // A quoted string: to the closing quote; a backslash escapes
                // the next character (how quotes and backslashes of a user
                // name or realm are sent).
                ++i;
                while (i < n && p[i] != '"') {
                    if (p[i] == '\\' && i + 1 < n) ++i;
                    param.value.push_back(p[i++]);
                }
                if (i < n) ++i;                    // the closing quote
                while (i < n && p[i] != ',') ++i;  // anything up to the separator
            } else {
                const std::size_t v0 = i;
                while (i < n && p[i] != ',') ++i;
                param.value.assign(trim(p.substr(v0, i - v0)));
            }
        }
        out.push_back(std::move(param));
    }
    return out;
}

}  // namespace cwmp::http
