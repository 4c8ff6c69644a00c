/*
 * Wraps Mini-XML for parsing, walking, building and writing trees. parse loads text below a holder
 * element owned by a Tree, and find_element and get_attr search it by substring through walk_next,
 * a pre-order step that never leaves a given top node. Writing has two paths: append_element asks
 * plain_subtree whether a subtree holds only plain elements, opaque text and wire-text nodes; if
 * so, write_plain emits the bytes itself, and otherwise the library's writer is used and its
 * output reshaped by tidy. Parser errors reach a thread_local string through on_error, which
 * thread_setup registers; parse and library_element_to_string call thread_setup first.
 */
#include "base/xml.h"

#include <cstdlib>
#include <cstring>

namespace cwmp::xml {
namespace {

// Per thread, so parsers on different threads keep their own message; each error overwrites it, so
// only the latest survives.
thread_local std::string t_last_error;

// A null message is stored as an empty string, since a std::string cannot be built from a null
// pointer.
void on_error(const char* message) { t_last_error = message != nullptr ? message : ""; }

// Mini-XML writes a line feed after a top-level element and " />" for an
// empty one; the wire wants neither. " />" cannot occur inside text or
// attribute values, where Mini-XML escapes every '>'.
std::string tidy(const char* saved) {
    // Copied so the caller can free the library's buffer as soon as this returns.
    std::string s(saved);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // i is on the blank and compare looks at it and the next two characters. Example: "<a />"
        // matches at i=2, "/>" is written, i becomes 4 and the loop's ++i steps past the '>',
        // giving "<a/>".
        if (s[i] == ' ' && s.compare(i, 3, " />") == 0) {
            out += "/>";
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Text and attribute values are escaped as the library escapes them: the
// four characters below, nothing else.
const char* entity(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return nullptr;
    }
}

// Runs without a character to escape are copied whole. Text from the
// library's nodes ends with a NUL, which lets strcspn find the runs (the
// Inform's values take this path); text cut to a size is searched by hand.
void escape_text(std::string& out, const char* s) {
    while (true) {
        // Length of the run before the first of the four characters or the terminating NUL.
        const std::size_t run = std::strcspn(s, "&<>\"");
        out.append(s, run);
        s += run;
        if (*s == '\0') return;
        // Never null here: *s is one of the four characters strcspn stopped at.
        out += entity(*s);
        ++s;
    }
}

void escape_text(std::string& out, std::string_view s) {
    // from marks the start of the run not yet copied. Example: "a<b" copies "a", adds "&lt;" at
    // i=1, sets from=2, and the tail "b" is appended after the loop. Unlike the C-string form, a
    // NUL is copied like any other character.
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (const char* e = entity(s[i])) {
            out.append(s.substr(from, i - from));
            out += e;
            from = i + 1;
        }
    }
    out.append(s.substr(from));
}

// Pre-order successor bounded by top. Example with top a holding children b and c: from b
// (childless) the next sibling c; from c no sibling, and its parent is top, so null.
Node* walk_next(Node* node, Node* top, bool descend) {
    if (node == nullptr) return nullptr;
    if (descend && mxmlGetFirstChild(node) != nullptr) return mxmlGetFirstChild(node);
    // At top with nothing to descend into the walk ends: top's own siblings lie outside it.
    if (node == top) return nullptr;
    if (Node* n = mxmlGetNextSibling(node)) return n;
    Node* parent = mxmlGetParent(node);
    // The parent being top means node was top's last child.
    if (parent == nullptr || parent == top) return nullptr;
    node = parent;
    // Climbs until an ancestor below top has a following sibling; that sibling is the next node in
    // document order.
    while (mxmlGetNextSibling(node) == nullptr) {
        parent = mxmlGetParent(node);
        if (parent == nullptr || parent == top) return nullptr;
        node = parent;
    }
    return mxmlGetNextSibling(node);
}

}  // namespace

void thread_setup() {
    // Without a wrap margin the writer adds no line feeds inside elements, which tidy and to_wire
    // rely on: they only strip the trailing one.
    mxmlSetWrapMargin(0);
    mxmlSetErrorCallback(on_error);
}

// A reference to this thread's string; its contents change at the next error on the same thread.
const std::string& last_error() { return t_last_error; }

Node* Parsed::document_element() const {
    // Text children make name return null and are skipped, as are declarations and comments by
    // their first character.
    for (Node* n = mxmlGetFirstChild(top.get()); n != nullptr; n = mxmlGetNextSibling(n)) {
        const char* nm = name(n);
        if (nm != nullptr && nm[0] != '?' && nm[0] != '!') return n;
    }
    return nullptr;
}

std::optional<Parsed> parse(const std::string& text, Content content) {
    thread_setup();
    // The holder's name has a blank, so no close tag in the text can name it:
    // a "</top>" closed a holder called "top", and the library then built
    // the rest of the text as loose nodes that nothing freed.
    Tree top(mxmlNewElement(MXML_NO_PARENT, "parsed text"));
    // The holder could not be allocated.
    if (!top) return std::nullopt;
    // Opaque keeps element text as one node; any other choice passes no callback.
    mxml_load_cb_t cb = content == Content::Opaque ? MXML_OPAQUE_CALLBACK : MXML_NO_CALLBACK;
    // On failure the Tree still owns whatever the parser built and deletes it on return.
    if (mxmlLoadString(top.get(), text.c_str(), cb) == nullptr) return std::nullopt;
    return Parsed{std::move(top)};
}

const char* name(const Node* n) {
    // The library's getters take non-const pointers; they are only read through here.
    if (n == nullptr || mxmlGetType(const_cast<Node*>(n)) != MXML_ELEMENT) return nullptr;
    return mxmlGetElement(const_cast<Node*>(n));
}

bool is_element(const Node* n) { return name(n) != nullptr; }

Node* find_element(Node* start, Node* top, const char* name_part, const char* attr_part,
                   const char* value, bool descend) {
    Node* node = walk_next(start, top, descend);
    while (node != nullptr) {
        const char* nm = name(node);
        // Containment: name_part "Inform" matches "cwmp:Inform" and also "cwmp:InformResponse". A
        // null name_part matches every element.
        if (nm != nullptr && (name_part == nullptr || std::strstr(nm, name_part) != nullptr)) {
            if (attr_part == nullptr) return node;
            const char* v = get_attr(node, attr_part);
            // The attribute is found by containment but its value must match exactly; a null value
            // still needs the attribute to exist.
            if (v != nullptr && (value == nullptr || std::strcmp(v, value) == 0)) return node;
        }
        // Without descend only the siblings of start's level are visited; walk_next(start, top,
        // false) gave the first of them.
        node = descend ? walk_next(node, top, true) : mxmlGetNextSibling(node);
    }
    return nullptr;
}

const char* get_attr(const Node* element, const char* name_part) {
    if (!is_element(element) || name_part == nullptr) return nullptr;
    Node* e = const_cast<Node*>(element);
    // Read by index, so the first containing name in written order wins: with name_part "type", an
    // element with "xsi:type" before "type" gives xsi:type's value.
    const int n = mxmlElementGetAttrCount(e);
    for (int i = 0; i < n; ++i) {
        const char* attr_name = nullptr;
        const char* v = mxmlElementGetAttrByIndex(e, i, &attr_name);
        if (attr_name != nullptr && std::strstr(attr_name, name_part) != nullptr) return v;
    }
    return nullptr;
}

std::string_view text(const Node* element) {
    if (element == nullptr) return {};
    // Only the first child counts: an element whose first child is an element yields "".
    Node* child = mxmlGetFirstChild(const_cast<Node*>(element));
    if (child == nullptr) return {};
    switch (mxmlGetType(child)) {
    case MXML_OPAQUE: {
        // The view points into the node's storage and is valid only while the node lives
        // unchanged.
        const char* s = mxmlGetOpaque(child);
        return s != nullptr ? std::string_view(s) : std::string_view{};
    }
    case MXML_TEXT: {
        // The string of this one text node only.
        const char* s = mxmlGetText(child, nullptr);
        return s != nullptr ? std::string_view(s) : std::string_view{};
    }
    default: return {};
    }
}

Node* new_element(Node* parent, const char* element_name) {
    // A null parent gives a detached root the caller must own, for example in a Tree.
    return mxmlNewElement(parent != nullptr ? parent : MXML_NO_PARENT, element_name);
}

Node* add_text(Node* element, std::string_view value) {
    // c_str hands the C API a terminated string, so a NUL inside value ends the stored text there.
    const std::string v(value);
    return mxmlNewOpaque(element, v.c_str());
}

Node* new_text_element(Node* parent, const char* element_name, std::string_view value) {
    Node* e = new_element(parent, element_name);
    if (e == nullptr) return nullptr;
    // An empty value adds no child, so the element is written as <name/>.
    if (!value.empty() && add_text(e, value) == nullptr) return nullptr;
    return e;
}

void set_attr(Node* element, const char* attr, std::string_view value) {
    // As in add_text, a NUL inside value ends the stored value.
    const std::string v(value);
    mxmlElementSetAttr(element, attr, v.c_str());
}

Tree new_declaration(const char* version, const char* encoding) {
    Tree root(mxmlNewElement(MXML_NO_PARENT, "?xml"));
    // A failed allocation returns an empty Tree, which callers test.
    if (root) {
        mxmlElementSetAttr(root.get(), "version", version);
        mxmlElementSetAttr(root.get(), "encoding", encoding);
    }
    return root;
}

std::optional<std::string> library_element_to_string(Node* element) {
    thread_setup();
    if (!is_element(element)) return std::nullopt;
    // The buffer comes from the library's allocator and is released with std::free once tidy has
    // copied it.
    char* saved = mxmlSaveAllocString(element, MXML_NO_CALLBACK);
    if (saved == nullptr) return std::nullopt;
    std::string out = tidy(saved);
    std::free(saved);
    return out;
}

namespace {

// Whether the direct writer produces exactly the library's bytes for this
// subtree: elements with plain names and attributes, opaque text, and wire
// text (add_wire_text, the only custom nodes). Other node kinds (white-space
// separated text, numbers, markup such as comments) keep the library's
// writer.
bool plain_subtree(Node* element) {
    // walk_next bounded by element visits exactly the subtree, element first.
    for (Node* n = element; n != nullptr; n = walk_next(n, element, true)) {
        switch (mxmlGetType(n)) {
        case MXML_OPAQUE:
            // write_plain dereferences every payload, so a node without one sends the subtree to
            // the library's writer.
            if (mxmlGetOpaque(n) == nullptr) return false;
            break;
        case MXML_CUSTOM:  // wire text (add_wire_text)
            if (mxmlGetCustom(n) == nullptr) return false;
            break;
        case MXML_ELEMENT: {
            const char* nm = mxmlGetElement(n);
            // Empty names, names beginning with '!' or '?', and names beginning with a quote are
            // left to the library's writer.
            if (nm == nullptr || nm[0] == '\0' || nm[0] == '!' || nm[0] == '?' || nm[0] == '"' || nm[0] == '\'')
                return false;
            const int count = mxmlElementGetAttrCount(n);
            for (int i = 0; i < count; ++i) {
                const char* attr_name = nullptr;
                const char* v = mxmlElementGetAttrByIndex(n, i, &attr_name);
                // A missing name or value, or a name beginning with a quote, likewise leaves the
                // subtree to the library.
                if (attr_name == nullptr || v == nullptr || attr_name[0] == '"' || attr_name[0] == '\'')
                    return false;
            }
            break;
        }
        // Text, integer, real and any other node kinds.
        default: return false;
        }
    }
    return true;
}

void write_start(std::string& out, Node* e, bool empty) {
    out += '<';
    // Names are written as they are; only attribute values are escaped.
    out += mxmlGetElement(e);
    const int count = mxmlElementGetAttrCount(e);
    for (int i = 0; i < count; ++i) {
        const char* attr_name = nullptr;
        const char* v = mxmlElementGetAttrByIndex(e, i, &attr_name);
        out += ' ';
        out += attr_name;
        out += "=\"";
        escape_text(out, v);
        out += '"';
    }
    // Only an element with no children at all is self-closing; one with an empty opaque child gets
    // open and close tags.
    out += empty ? "/>" : ">";
}

// Writes a plain subtree (see plain_subtree) straight into `out`, depth
// first without recursion, so a deep document cannot exhaust the stack.
void write_plain(std::string& out, Node* element) {
    // n moves down to a first child, across to a next sibling, and up while closing elements.
    Node* n = element;
    while (true) {
        if (mxmlGetType(n) == MXML_OPAQUE) {
            escape_text(out, mxmlGetOpaque(n));
        } else if (mxmlGetType(n) == MXML_CUSTOM) {
            // The payload is the std::string add_wire_text stored, copied without escaping.
            out += *static_cast<const std::string*>(mxmlGetCustom(n));
        } else {
            Node* child = mxmlGetFirstChild(n);
            write_start(out, n, child == nullptr);
            if (child != nullptr) {
                n = child;
                // The child is written on the next pass; its parent closes once its last child is
                // done.
                continue;
            }
        }
        // Close every element whose last child this was.
        while (n != element && mxmlGetNextSibling(n) == nullptr) {
            // Each step up closes that parent. Example for <a><b/></a>: "<a>" is written, n
            // becomes b, "<b/>" is written, b has no sibling, so n becomes a and "</a>" follows; n
            // is element, so the walk returns.
            n = mxmlGetParent(n);
            out += "</";
            out += mxmlGetElement(n);
            out += '>';
        }
        if (n == element) return;
        // Never reached for element itself, so the walk stays inside the subtree.
        n = mxmlGetNextSibling(n);
    }
}

}  // namespace

bool append_element(std::string& out, Node* element) {
    if (!is_element(element)) return false;
    if (!plain_subtree(element)) {
        // out is extended only when the library's writer succeeded.
        auto s = library_element_to_string(element);
        if (!s) return false;
        out += *s;
        return true;
    }
    write_plain(out, element);
    return true;
}

std::optional<std::string> element_to_string(Node* element) {
    std::string out;
    if (!append_element(out, element)) return std::nullopt;
    return out;
}

std::optional<std::string> to_wire(Node* declaration_root) {
    if (!is_element(declaration_root)) return std::nullopt;
    // The declaration is written from the root's attributes alone; the root's name is not used.
    std::string out = "<?xml";
    const int n = mxmlElementGetAttrCount(declaration_root);
    for (int i = 0; i < n; ++i) {
        const char* attr_name = nullptr;
        const char* v = mxmlElementGetAttrByIndex(declaration_root, i, &attr_name);
        out += ' ';
        // A missing name or value is written as empty.
        out += attr_name != nullptr ? attr_name : "";
        out += "=\"";
        escape_text(out, v != nullptr ? v : "");
        out += '"';
    }
    out += "?>\n";
    for (Node* c = mxmlGetFirstChild(declaration_root); c != nullptr; c = mxmlGetNextSibling(c)) {
        // Text and other non-element children of the root are skipped, so nothing but elements
        // follows the declaration.
        if (!is_element(c)) continue;
        // On failure the partial text is dropped and nothing is returned.
        if (!append_element(out, c)) return std::nullopt;
    }
    out += '\n';
    return out;
}

Node* add_wire_text(Node* parent, std::string wire) {
    // The node owns the heap string; the destroy callback frees it when the node is deleted, and
    // it is freed here when no node could be made.
    auto* text = new std::string(std::move(wire));
    // A lambda without captures converts to the plain function pointer the C API takes.
    Node* n = mxmlNewCustom(parent, text, [](void* p) { delete static_cast<std::string*>(p); });
    if (n == nullptr) delete text;
    return n;
}

void append_text_element(std::string& wire, const char* name, const char* attr, std::string_view attr_value,
                         std::string_view value) {
    // Cutting at the first NUL matches what add_text and set_attr store through c_str; npos keeps
    // the whole view.
    value = value.substr(0, value.find('\0'));
    attr_value = attr_value.substr(0, attr_value.find('\0'));
    wire += '<';
    wire += name;
    if (attr != nullptr) {
        wire += ' ';
        wire += attr;
        wire += "=\"";
        escape_text(wire, attr_value);
        wire += '"';
    }
    // An empty value, or one that begins with a NUL, gives the self-closing form.
    if (value.empty()) {
        wire += "/>";
        return;
    }
    wire += '>';
    escape_text(wire, value);
    wire += "</";
    wire += name;
    wire += '>';
}

}  // namespace cwmp::xml
