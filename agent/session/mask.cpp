#include "session/mask.h"
#include "state/secret_names.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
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

// ---- Well-formedness --------------------------------------------------------
//
// The tolerant reading above and the agent's XML reader agree on well-formed
// markup only: where markup is broken, each repairs it its own way, and a
// secret the reader finds may lie where the scan saw an attribute or a tag.
// So markup is masked only when it is well-formed; otherwise it is left out
// of the log. The check is strict XML 1.0 (ASCII names only, no document
// type declaration), with two allowances that leave no doubt about the
// elements: several top-level elements and text between them.

struct Fault {
    std::size_t at = npos;  // offset in the markup; npos: well-formed
    const char* why = "";
};

// Length of the XML character (valid UTF-8, allowed code point) at i, or 0.
std::size_t xml_char_len(std::string_view t, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
    const unsigned c = b(i);
    if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (i + len > t.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return len;
}

bool is_ascii_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}
bool is_ascii_name_char(char c) {
    return is_ascii_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// End of the name that starts at i, or i when none starts there.
std::size_t strict_name_end(std::string_view t, std::size_t i) {
    if (i >= t.size() || !is_ascii_name_start(t[i])) return i;
    ++i;
    while (i < t.size() && is_ascii_name_char(t[i])) ++i;
    return i;
}

// Length of the entity or character reference at i ('&'), or 0 when it is
// not one XML defines (a reference to a character XML refuses included).
std::size_t reference_len(std::string_view t, std::size_t i) {
    const std::size_t semi = t.find(';', i + 1);
    if (semi == npos || semi - i > 12) return 0;
    const std::string_view ref = t.substr(i + 1, semi - i - 1);
    if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "quot" || ref == "apos") return semi - i + 1;
    if (ref.size() < 2 || ref[0] != '#') return 0;
    const bool hex = ref[1] == 'x';
    std::size_t k = hex ? 2 : 1;
    if (k >= ref.size()) return 0;
    std::uint32_t v = 0;
    for (; k < ref.size(); ++k) {
        const char d = ref[k];
        std::uint32_t digit = 0;
        if (d >= '0' && d <= '9') digit = static_cast<std::uint32_t>(d - '0');
        else if (hex && d >= 'a' && d <= 'f') digit = static_cast<std::uint32_t>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F') digit = static_cast<std::uint32_t>(d - 'A' + 10);
        else return 0;
        v = v * (hex ? 16u : 10u) + digit;
        if (v > 0x10FFFF) return 0;
    }
    const bool allowed = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                         (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
    return allowed ? semi - i + 1 : 0;
}

// Checks the characters of [from, to): all XML characters; with `refs`, a
// '&' must start a reference; `forbid` lists ASCII characters not allowed.
Fault check_chars(std::string_view t, std::size_t from, std::size_t to, bool refs, std::string_view forbid) {
    std::size_t i = from;
    while (i < to) {
        if (refs && t[i] == '&') {
            const std::size_t len = reference_len(t, i);
            if (len == 0 || i + len > to) return {i, "a '&' that starts no reference"};
            i += len;
            continue;
        }
        if (forbid.find(t[i]) != npos) return {i, "a character not allowed here"};
        const std::size_t len = xml_char_len(t, i);
        if (len == 0 || i + len > to) return {i, "a byte that is no XML character"};
        i += len;
    }
    return {};
}

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// The first place where the markup t (which begins with '<') is not
// well-formed.
Fault check_markup(std::string_view t) {
    const std::size_t n = t.size();
    std::vector<std::string_view> open;
    std::size_t i = 0;
    while (i < n) {
        if (t[i] != '<') {
            const std::size_t next = std::min(t.find('<', i), n);
            const Fault f = check_chars(t, i, next, true, "");
            if (f.at != npos) return f;
            const std::size_t cdata_end = t.substr(i, next - i).find("]]>");
            if (cdata_end != npos) return {i + cdata_end, "\"]]>\" in text"};
            i = next;
            continue;
        }
        const std::string_view rest = t.substr(i);
        if (rest.starts_with("<!--")) {
            const std::size_t end = t.find("--", i + 4);
            if (end == npos) return {i, "a comment that is never closed"};
            // "--" may only close it; an empty comment or one that begins
            // or ends with '-' is read differently by lenient readers.
            if (end + 2 >= n || t[end + 2] != '>' || end == i + 4 || t[i + 4] == '-' || t[end - 1] == '-')
                return {end, "a comment with \"--\" inside, at its edge or empty"};
            if (const Fault f = check_chars(t, i + 4, end, false, ""); f.at != npos) return f;
            i = end + 3;
        } else if (rest.starts_with("<![CDATA[")) {
            if (open.empty()) return {i, "CDATA outside an element"};
            const std::size_t end = t.find("]]>", i + 9);
            if (end == npos) return {i, "a CDATA section that is never closed"};
            if (const Fault f = check_chars(t, i + 9, end, false, ""); f.at != npos) return f;
            i = end + 3;
        } else if (rest.starts_with("<?")) {
            const std::size_t target_end = strict_name_end(t, i + 2);
            if (target_end == i + 2) return {i, "a processing instruction without a name"};
            const std::size_t end = t.find("?>", target_end);
            if (end == npos) return {i, "a processing instruction that is never closed"};
            if (end != target_end && !is_space(t[target_end]))
                return {target_end, "a processing instruction whose name is not followed by a blank"};
            if (const Fault f = check_chars(t, target_end, end, false, ""); f.at != npos) return f;
            i = end + 2;
        } else if (rest.starts_with("<!")) {
            return {i, "a declaration"};
        } else if (rest.starts_with("</")) {
            const std::size_t ne = strict_name_end(t, i + 2);
            if (ne == i + 2) return {i, "an end tag without a name"};
            const std::size_t gt = skip_space(t, ne);
            if (gt >= n || t[gt] != '>') return {gt, "an end tag that is not closed by '>'"};
            if (open.empty() || open.back() != t.substr(i + 2, ne - i - 2))
                return {i, "an end tag that does not match the open element"};
            open.pop_back();
            i = gt + 1;
        } else {
            const std::size_t ne = strict_name_end(t, i + 1);
            if (ne == i + 1) return {i, "a '<' that starts no tag"};
            std::size_t p = ne;
            bool closed = false;
            while (!closed) {
                const std::size_t after_space = skip_space(t, p);
                if (after_space >= n) return {i, "a tag that is never closed"};
                if (t[after_space] == '>' || t.substr(after_space).starts_with("/>")) {
                    if (t[after_space] == '>') open.push_back(t.substr(i + 1, ne - i - 1));
                    p = after_space + (t[after_space] == '>' ? 1 : 2);
                    closed = true;
                    continue;
                }
                if (after_space == p) return {p, "an attribute not preceded by a blank"};
                const std::size_t an = strict_name_end(t, after_space);
                if (an == after_space) return {after_space, "a character that starts no attribute"};
                const std::size_t eq = skip_space(t, an);
                if (eq >= n || t[eq] != '=') return {eq, "an attribute without '='"};
                const std::size_t q = skip_space(t, eq + 1);
                if (q >= n || (t[q] != '"' && t[q] != '\'')) return {q, "an attribute value without quotes"};
                const std::size_t close = t.find(t[q], q + 1);
                if (close == npos) return {q, "an attribute value that is never closed"};
                if (const Fault f = check_chars(t, q + 1, close, true, "<"); f.at != npos) return f;
                p = close + 1;
            }
            i = p;
        }
    }
    if (!open.empty()) return {n, "an element that is never closed"};
    return {};
}

// The text that stands in the log for markup that is left out.
std::string left_out(std::size_t size, std::size_t at, const char* why) {
    return "[" + std::to_string(size) + " bytes of markup left out of the log: not well-formed at byte " +
           std::to_string(at) + " of them (" + why + ")]";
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
    // The agent's reader takes the markup from the first '<' of the message
    // on, wherever it stands; what comes before it is header lines.
    const std::size_t lt = text.find('<');
    std::string out;
    if (lt == npos) return mask_header_lines(text);
    const std::size_t body = body_start(text);
    if (trim(text.substr(0, lt)).empty()) {
        // A body alone.
        out.append(text.substr(0, lt));
    } else if (body == npos || body <= lt) {
        // The header block (complete or not) ends before the markup.
        const std::size_t head = body == npos ? lt : body;
        out = mask_header_lines(text.substr(0, head));
        out.append(text.substr(head, lt - head));
    } else {
        // Markup inside the header block: nothing after it can be read with certainty.
        out = mask_header_lines(text.substr(0, lt));
        out += "[" + std::to_string(text.size() - lt) + " bytes left out of the log: markup in the HTTP header]";
        return out;
    }
    const std::string_view markup = text.substr(lt);
    if (const Fault f = check_markup(markup); f.at != npos) {
        out += left_out(markup.size(), f.at, f.why);
        return out;
    }
    out += mask_xml(markup);
    return out;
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
