#include "session/mask.h"
#include "state/secret_names.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/text.h"
#include "state/secret_names.h"

namespace cwmp::session {

namespace {

using cwmp::text::iends_with;
using cwmp::text::iequals;
using cwmp::text::istarts_with;
using cwmp::state::is_secret_name;

constexpr std::string_view kMask = "***";
constexpr std::size_t kEndTagSearch = 64;  // open elements an end tag may close
constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view local_name(std::string_view qname) {
    const auto colon = qname.rfind(':');
    return colon == npos ? qname : qname.substr(colon + 1);
}

// Length of the character at i when an XML reader takes it, 0 when it does
// not: a control character, or a byte that starts no valid UTF-8 sequence.
// A reader may end a name or a text at such a character and read on after
// it, so names and texts are cut there too.
std::size_t char_len(std::string_view t, std::size_t i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20) return c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    if (c < 0x80) return 1;
    const std::size_t len = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > t.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return 0;
    return len;
}

// End of the tag name that starts at i.
std::size_t name_end(std::string_view t, std::size_t i) {
    while (i < t.size() && !is_space(t[i]) && t[i] != '>' && t[i] != '/') {
        const std::size_t len = char_len(t, i);
        if (len == 0) break;
        i += len;
    }
    return i;
}

bool is_name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

// Appends a text run with its entity references decoded. Only ASCII matters
// for the name comparison, so other characters of numeric references become
// '?'.
void append_decoded(std::string& out, std::string_view run) {
    std::size_t i = 0;
    while (i < run.size()) {
        if (run[i] != '&') {
            out.push_back(run[i++]);
            continue;
        }
        const auto semi = run.find(';', i);
        if (semi == npos || semi - i > 12) {
            out.push_back(run[i++]);
            continue;
        }
        const std::string_view ref = run.substr(i + 1, semi - i - 1);
        char c = '\0';
        if (ref == "lt") c = '<';
        else if (ref == "gt") c = '>';
        else if (ref == "amp") c = '&';
        else if (ref == "quot") c = '"';
        else if (ref == "apos") c = '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x' || ref[1] == 'X';
            unsigned long v = 0;
            bool ok = ref.size() > (hex ? 2u : 1u);
            for (std::size_t k = hex ? 2 : 1; ok && k < ref.size(); ++k) {
                const char d = ref[k];
                unsigned digit = 0;
                if (d >= '0' && d <= '9') digit = static_cast<unsigned>(d - '0');
                else if (hex && d >= 'a' && d <= 'f') digit = static_cast<unsigned>(d - 'a' + 10);
                else if (hex && d >= 'A' && d <= 'F') digit = static_cast<unsigned>(d - 'A' + 10);
                else ok = false;
                v = v * (hex ? 16u : 10u) + digit;
                if (v > 0x10FFFF) ok = false;
            }
            if (ok) c = v < 0x80 ? static_cast<char>(v) : '?';
        }
        if (c == '\0') {
            out.push_back(run[i++]);
            continue;
        }
        out.push_back(c);
        i = semi + 1;
    }
}

struct Element {
    std::string_view name;         // local name
    std::size_t content_begin = 0;
    std::size_t content_end = npos;  // npos: never closed
    int parent = -1;
    bool is_name = false;          // a "Name" element: its text is collected
    bool self_closing = false;
    // Decoded text of a Name, one piece per text run or CDATA section: a
    // reader may take the whole text or only its first piece.
    std::vector<std::string> pieces;
};

bool names_secret(const Element& e) {
    std::string whole;
    for (const std::string& p : e.pieces) {
        if (is_secret_name(p)) return true;
        whole += p;
    }
    return is_secret_name(whole);
}

struct Scan {
    std::vector<Element> elements;  // in document order
    std::size_t broken = npos;      // where markup stopped being readable
};

// A tolerant reading of XML: start and end tags (any prefix, attributes
// with quoted '>'), comments, CDATA, declarations, processing instructions.
// An end tag closes the nearest open element of that name and everything
// opened inside it; an end tag without such an element is ignored.
Scan scan_xml(std::string_view t) {
    Scan s;
    std::vector<int> open;
    const std::size_t n = t.size();
    auto innermost_name = [&]() -> Element* {
        if (open.empty()) return nullptr;
        Element& e = s.elements[static_cast<std::size_t>(open.back())];
        return e.is_name ? &e : nullptr;
    };
    std::size_t i = 0;
    while (i < n) {
        if (t[i] != '<') {
            const std::size_t next = std::min(t.find('<', i), n);
            if (Element* e = innermost_name()) {
                // One piece per stretch of characters a reader takes.
                std::size_t from = i;
                std::size_t k = i;
                while (k < next) {
                    const std::size_t len = char_len(t, k);
                    if (len != 0) {
                        k += len;
                        continue;
                    }
                    append_decoded(e->pieces.emplace_back(), t.substr(from, k - from));
                    from = ++k;
                }
                append_decoded(e->pieces.emplace_back(), t.substr(from, next - from));
            }
            i = next;
            continue;
        }
        const std::string_view rest = t.substr(i);
        std::size_t end = npos;
        if (rest.starts_with("<!--")) {
            end = t.find("-->", i + 4);
            if (end == npos) break;
            i = end + 3;
        } else if (rest.starts_with("<![CDATA[")) {
            end = t.find("]]>", i + 9);
            if (end == npos) break;
            if (Element* e = innermost_name()) e->pieces.emplace_back(t.substr(i + 9, end - i - 9));
            i = end + 3;
        } else if (rest.starts_with("<?")) {
            end = t.find("?>", i + 2);
            if (end == npos) break;
            i = end + 2;
        } else if (rest.starts_with("<!")) {
            end = t.find('>', i + 2);
            if (end == npos) break;
            i = end + 1;
        } else if (rest.starts_with("</")) {
            const std::size_t ne = name_end(t, i + 2);
            const std::string_view name = local_name(t.substr(i + 2, ne - i - 2));
            if (ne < n && char_len(t, ne) == 0) {
                // A character a reader refuses ends the tag where it stands.
                end = ne;
            } else {
                end = t.find('>', ne);
                if (end == npos) break;
            }
            // Only the innermost elements are searched, so that a text of
            // unmatched end tags costs linear time; an element left open
            // masks more, never less.
            const std::size_t lowest = open.size() > kEndTagSearch ? open.size() - kEndTagSearch : 0;
            for (std::size_t k = open.size(); k-- > lowest;) {
                if (!iequals(s.elements[static_cast<std::size_t>(open[k])].name, name)) continue;
                for (std::size_t j = k; j < open.size(); ++j)
                    s.elements[static_cast<std::size_t>(open[j])].content_end = i;
                open.resize(k);
                break;
            }
            i = end + 1;
        } else if (i + 1 < n && is_name_start(t[i + 1])) {
            // A quote opens a quoted value only after '=' or at the start of
            // a word, as the reader takes it; inside an unquoted value it is
            // an ordinary character.
            char quote = '\0';
            char before = ' ';  // the last character outside quotes
            std::size_t j = i + 1;
            for (; j < n; ++j) {
                const char c = t[j];
                if (quote != '\0') {
                    if (c == quote) {
                        quote = '\0';
                        before = c;
                    }
                } else if ((c == '"' || c == '\'') && (before == '=' || is_space(before))) {
                    quote = c;
                } else if (c == '>') {
                    break;
                } else if (!(is_space(c) && before == '=')) {
                    before = c;
                }
            }
            if (j >= n) break;
            const std::string_view raw = t.substr(i + 1, j - i - 1);
            const bool self_closing = !raw.empty() && raw.back() == '/';
            Element e;
            e.name = local_name(t.substr(i + 1, name_end(t, i + 1) - i - 1));
            e.is_name = iequals(e.name, "Name");
            e.content_begin = j + 1;
            e.parent = open.empty() ? -1 : open.back();
            e.self_closing = self_closing;
            if (self_closing) e.content_end = j + 1;
            s.elements.push_back(std::move(e));
            if (!self_closing) open.push_back(static_cast<int>(s.elements.size() - 1));
            i = j + 1;
        } else {
            // A '<' that starts no markup is text.
            if (Element* e = innermost_name()) e->pieces.emplace_back("<");
            ++i;
        }
    }
    if (i < n) s.broken = i;
    return s;
}

// The body part of a message with its secrets masked.
std::string mask_xml(std::string_view t) {
    const Scan s = scan_xml(t);
    const std::size_t count = s.elements.size();

    // Which Names name a secret parameter, and which parents hold one.
    std::vector<char> secret_name(count, 0);
    std::vector<char> parent_has_secret_name(count + 1, 0);  // index parent + 1
    for (std::size_t k = 0; k < count; ++k) {
        const Element& e = s.elements[k];
        if (e.is_name && names_secret(e)) {
            secret_name[k] = 1;
            parent_has_secret_name[static_cast<std::size_t>(e.parent + 1)] = 1;
        }
    }

    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    bool last_name_secret = false;
    for (std::size_t k = 0; k < count; ++k) {
        const Element& e = s.elements[k];
        if (e.is_name) {
            last_name_secret = secret_name[k] != 0;
            continue;
        }
        bool mask = is_secret_name(e.name);
        if (!mask && iequals(e.name, "Value"))
            mask = last_name_secret || parent_has_secret_name[static_cast<std::size_t>(e.parent + 1)] != 0;
        if (!mask || e.self_closing) continue;
        ranges.emplace_back(e.content_begin, e.content_end == npos ? t.size() : e.content_end);
    }
    if (s.broken != npos) ranges.emplace_back(s.broken, t.size());
    std::sort(ranges.begin(), ranges.end());

    std::string out;
    out.reserve(t.size());
    std::size_t pos = 0;
    for (const auto& [b, e] : ranges) {
        if (b < pos) continue;  // inside a range already masked
        out.append(t.substr(pos, b - pos));
        out.append(kMask);
        pos = std::max(e, b);
    }
    if (pos < t.size()) out.append(t.substr(pos));
    return out;
}

// Length of the header name of an Authorization or Proxy-Authorization line
// up to and including its colon, or 0.
std::size_t authorization_prefix(std::string_view line) {
    std::size_t len = 0;
    if (istarts_with(line, "Authorization")) len = 13;
    else if (istarts_with(line, "Proxy-Authorization")) len = 19;
    else return 0;
    while (len < line.size() && (line[len] == ' ' || line[len] == '\t')) ++len;
    return len < line.size() && line[len] == ':' ? len + 1 : 0;
}

// Header lines with the values of authorization lines (and their folded
// continuation lines) masked.
std::string mask_header_lines(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    std::size_t i = 0;
    const std::size_t n = t.size();
    while (i < n) {
        std::size_t eol = std::min(t.find('\n', i), n);
        std::size_t line_end = eol;  // before the CR of a CR LF
        if (line_end > i && t[line_end - 1] == '\r') --line_end;
        const std::string_view line = t.substr(i, line_end - i);
        const std::size_t prefix = authorization_prefix(line);
        if (prefix == 0) {
            out.append(t.substr(i, std::min(eol + 1, n) - i));
            i = eol + 1;
            continue;
        }
        out.append(line.substr(0, prefix)).append(" ").append(kMask);
        // Folded continuation lines belong to the value.
        while (eol < n && eol + 1 < n && (t[eol + 1] == ' ' || t[eol + 1] == '\t')) {
            eol = std::min(t.find('\n', eol + 1), n);
        }
        if (eol < n) {
            // Keep the line end as written.
            out.append(line_end < eol ? "\r\n" : "\n");
        }
        i = eol + 1;
    }
    return out;
}

// Where the body of an HTTP message begins, or npos when the text holds no
// complete header block.
std::size_t body_start(std::string_view t) {
    const std::size_t crlf = t.find("\r\n\r\n");
    const std::size_t lf = t.find("\n\n");
    if (crlf == npos && lf == npos) return npos;
    if (lf == npos || (crlf != npos && crlf + 2 <= lf + 1)) return crlf + 4;
    return lf + 2;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
    const std::string_view lead = trim(text);
    if (!lead.empty() && lead.front() == '<') return mask_xml(text);
    const std::size_t body = body_start(text);
    if (body == npos) {
        // No complete header block: mask it both ways.
        return mask_header_lines(mask_xml(text));
    }
    return mask_header_lines(text.substr(0, body)) + mask_xml(text.substr(body));
}

std::string mask_digest_response(std::string_view line) {
    std::string out(line);
    // Values are written escaped, so this text cannot occur inside one.
    const auto key = out.find(", response=\"");
    if (key == std::string::npos) return out;
    const auto start = key + 12;
    const auto end = out.find('"', start);
    out.replace(start, (end == std::string::npos ? out.size() : end) - start, "***");
    return out;
}

}  // namespace cwmp::session
