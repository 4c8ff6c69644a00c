// The agent's adapter over Mini-XML: parsing under a throw-away top node,
// the system's two name lookups (which match names by containment, not
// equality) and serialisation in the exact form the wire needs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <mxml.h>

namespace cwmp::xml {

using Node = mxml_node_t;

struct NodeDeleter {
    void operator()(Node* n) const { mxmlDelete(n); }
};
// Owns a whole tree (or a subtree that has been detached from its parent).
using Tree = std::unique_ptr<Node, NodeDeleter>;

// Settings Mini-XML keeps per thread (line wrapping off, errors silenced);
// every adapter entry calls it, so callers need not.
void thread_setup();

// The last error text the parser reported on this thread (diagnostics only).
const std::string& last_error();

enum class Content {
    Opaque,  // element text kept as one opaque string, white space kept (SOAP)
    None,    // text content not loaded (definition files carry data in attributes)
};

// A parsed text: `top` owns everything; its children are what the text held,
// in order (comments and the declaration included, as elements named "!--..."
// and "?xml ..."). nullopt when the parser failed.
struct Parsed {
    Tree top;
    // The first child element whose name does not begin with '?' or '!'.
    Node* document_element() const;
};
std::optional<Parsed> parse(const std::string& text, Content content);

// Element name, or nullptr for a node that is not an element.
const char* name(const Node* n);
bool is_element(const Node* n);

// Find element: walks in document order from `start` (never matching start
// itself), bounded by `top`. With `descend` it goes into children, then to
// following siblings, then to the following siblings of ancestors below
// `top`; without it only along the following siblings. Returns the first
// element whose name contains `name_part` (any element when null) and, when
// `attr_part` is given, that has an attribute found by get_attr whose value
// equals `value` (any value when null).
Node* find_element(Node* start, Node* top, const char* name_part, const char* attr_part,
                   const char* value, bool descend);

// Get attribute: the value of the first attribute, in written order, whose
// name contains `name_part`; nullptr when none does.
const char* get_attr(const Node* element, const char* name_part);

// The text of an element: its opaque (or text) child; "" when it has none.
std::string_view text(const Node* element);

// Builders. They return nullptr when Mini-XML could not allocate.
Node* new_element(Node* parent, const char* name);
// Appends an opaque text child holding `value` as it is.
Node* add_text(Node* element, std::string_view value);
// Element with a text child in one step.
Node* new_text_element(Node* parent, const char* name, std::string_view value);
void set_attr(Node* element, const char* attr, std::string_view value);

// Text already in wire form (see to_wire), hung below `parent` as one node and
// copied into the output as it is: an answer of thousands of entries is
// written as text rather than built as nodes. The agent's documents hold no
// other custom nodes (nothing it parses makes one). A subtree holding one
// must otherwise be plain (elements, attributes, opaque text): the library's
// writer cannot write it.
Node* add_wire_text(Node* parent, std::string wire);
// Appends to `wire` the element `name` with one attribute (none when
// attr is nullptr) and `value` as its text, as the writer writes a
// new_text_element: escaped, cut at a NUL, `<name .../>` when empty.
void append_text_element(std::string& wire, const char* name, const char* attr, std::string_view attr_value,
                         std::string_view value);

// The declaration root the outgoing documents hang below: an element "?xml"
// with version and encoding, in that order.
Tree new_declaration(const char* version = "1.0", const char* encoding = "UTF-8");

// Wire form of a document under a declaration root: the declaration written
// from the root's attributes, one line feed, each child element without any
// white space between elements and with childless elements as `<x/>`, and
// one final line feed. nullopt when serialisation failed.
std::optional<std::string> to_wire(Node* declaration_root);

// One element and its subtree in the same form, without the declaration and
// without a line feed. Written directly for the usual trees (elements,
// attributes, opaque text); anything else goes through the library's writer,
// with the same result.
std::optional<std::string> element_to_string(Node* element);

// The same, appended to `out`; false (and `out` possibly extended) when
// serialisation failed.
bool append_element(std::string& out, Node* element);

// element_to_string through the library's own writer: the reference the
// direct writer is checked against.
std::optional<std::string> library_element_to_string(Node* element);

}  // namespace cwmp::xml
