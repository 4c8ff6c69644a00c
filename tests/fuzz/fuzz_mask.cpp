// The masking of secrets for the log, checked against the agent's own XML
// reader: wherever that reader sees a secret (an element with a secret name,
// or a Value beside a Name that names a secret parameter), the masked text
// holds fewer copies of each text of that element than the input did, so
// the copy inside the element is gone (or the markup was left out). Each
// input is one received message (cut at its first NUL, as the receive
// buffer is), read the way the agent reads it: from its first '<' on,
// through the agent's white-space filter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/xml.h"
#include "rpc/soaparser.h"
#include "session/mask.h"
#include "state/secret_names.h"

namespace {

namespace x = cwmp::xml;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::size_t count(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size()))
        ++n;
    return n;
}

std::string_view local(const char* name) {
    const std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Texts (opaque nodes) below an element.
void texts(x::Node* e, std::vector<std::string_view>& out) {
    for (x::Node* c = mxmlGetFirstChild(e); c != nullptr; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) == MXML_OPAQUE) {
            if (const char* t = mxmlGetOpaque(c)) out.emplace_back(t);
        } else if (mxmlGetType(c) == MXML_ELEMENT) {
            texts(c, out);
        }
    }
}

bool is_element(x::Node* n) {
    const char* name = x::name(n);
    return name != nullptr && name[0] != '!' && name[0] != '?';
}

// A sibling "Name" whose text (as the agent reads it) names a secret.
bool beside_secret_name(x::Node* e) {
    x::Node* parent = mxmlGetParent(e);
    if (parent == nullptr) return false;
    for (x::Node* c = mxmlGetFirstChild(parent); c != nullptr; c = mxmlGetNextSibling(c))
        if (is_element(c) && local(x::name(c)) == "Name" && cwmp::state::is_secret_name(x::text(c))) return true;
    return false;
}

void walk(x::Node* e, std::string_view in, std::string_view out) {
    for (x::Node* c = mxmlGetFirstChild(e); c != nullptr; c = mxmlGetNextSibling(c)) {
        if (!is_element(c)) continue;
        const std::string_view name = local(x::name(c));
        const bool secret = cwmp::state::is_secret_name(name) || (name == "Value" && beside_secret_name(c));
        if (secret) {
            std::vector<std::string_view> found;
            texts(c, found);
            for (std::string_view t : found) {
                if (t.size() < 8 || t.find('*') != std::string_view::npos) continue;
                const std::size_t before = count(in, t);
                if (before > 0) check(count(out, t) < before);
            }
        }
        walk(c, in, out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    const std::string masked = cwmp::session::mask_secrets(text);

    // The markup as the agent parses it, header in front or not.
    const auto lt = text.find('<');
    if (lt == std::string::npos) return 0;
    // Markup left out of the log: a note of its length ends the text, and no
    // markup is left before it (the note's words would spoil the count below).
    const auto note = masked.rfind("[" + std::to_string(text.size() - lt) + " bytes ");
    if (note != std::string::npos && masked.ends_with(']') &&
        masked.find(" left out of the log", note) != std::string::npos && masked.find('<') > note)
        return 0;
    std::string markup = text.substr(lt);
    if (filter(markup) != 0) return 0;
    // A text the reader decoded from entities may occur in the input only
    // elsewhere (in a comment, say): the count would prove nothing.
    if (markup.find('&') != std::string::npos) return 0;
    auto parsed = x::parse(markup, x::Content::Opaque);
    if (!parsed) return 0;
    walk(parsed->top.get(), text, masked);
    return 0;
}
