/*
 * Checks the cwmp::xml wrapper around Mini-XML: parsing under a chosen text handling, the
 * containment-based lookups find_element and get_attr, and the writers. Only WireFormIsExact and
 * LongDocumentsAreNotWrapped check output against literal text or a newline count. The other
 * writer tests compare the direct writer (element_to_string, append_element, to_wire) byte for
 * byte with library_element_to_string on the same parsed or built tree. The last test builds
 * entries as ready-made wire text with append_text_element and add_wire_text, hangs them below an
 * element, and checks that the output matches the same entries built as nodes.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

#include <cstring>

namespace x = cwmp::xml;

// A leading line feed and a comment before the XML declaration must not stop the parse, and
// document_element must still return TR069 as the first real element.
TEST(Xml, ParsesAfterCommentAndLeadingLineFeed) {
    const auto doc = x::parse("\n<!--Param.xml v1--><?xml version=\"1.0\"?><TR069><a/></TR069>",
                              x::Content::None);
    ASSERT_TRUE(doc);
    ASSERT_NE(doc->document_element(), nullptr);
    EXPECT_STREQ(x::name(doc->document_element()), "TR069");
}

TEST(Xml, BrokenTextFailsWithoutLeaking) {
    // A close tag of the holder the parse hangs the text below: under the
    // sanitizers, what followed it leaked.
    for (const char* bad : {"<a><b></a>", "<a>&nosuch;</a>", "<a>x & y</a>", "<a><b>", "<a>text", "<a/></top><b/>",
                            "</parsed><c/>"}) {
        // Each input breaks in its own way: a mismatched close tag, an unknown entity, a bare
        // ampersand, unclosed elements, a close tag after the root, and a stray close tag at the
        // start. parse must return an empty result for every one.
        EXPECT_FALSE(x::parse(bad, x::Content::Opaque)) << bad;
    }
}

TEST(Xml, OpaqueTextKeepsWhiteSpaceAndDecodesEntities) {
    // Under Content::Opaque the text of v keeps its leading and trailing spaces, and &amp; turns
    // into a single &. Both the self-closed e and the empty f read as empty text.
    const auto doc = x::parse("<r><v> a &amp; b </v><e/><f></f></r>", x::Content::Opaque);
    ASSERT_TRUE(doc);
    x::Node* r = doc->document_element();
    // The arguments are start node, top node, name, attribute name, attribute value and descend. A
    // null attribute pair means no attribute filter.
    x::Node* v = x::find_element(r, r, "v", nullptr, nullptr, true);
    EXPECT_EQ(x::text(v), " a & b ");
    EXPECT_EQ(x::text(x::find_element(r, r, "e", nullptr, nullptr, true)), "");
    EXPECT_EQ(x::text(x::find_element(r, r, "f", nullptr, nullptr, true)), "");
}

TEST(Xml, FindElementMatchesByContainmentInDocumentOrder) {
    const auto doc = x::parse(
        "<top><libs><lib name=\"l\"/><manu name=\"m\"/></libs>"
        "<tree><obj name=\"A\" rw=\"0\"><param name=\"p\" noti_rw=\"1\" rw=\"2\"/>"
        "<obj name=\"B\" rw=\"1\"/></obj></tree></top>",
        x::Content::None);
    ASSERT_TRUE(doc);
    x::Node* top = doc->top.get();

    // Searching from top with descend on returns the first match in document order, which is the
    // outer obj named A.
    x::Node* obj = x::find_element(top, top, "obj", nullptr, nullptr, true);
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(x::get_attr(obj, "name"), "A");

    // The start node itself never matches; descend finds the nested one.
    x::Node* inner = x::find_element(obj, top, "obj", nullptr, nullptr, true);
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(x::get_attr(inner, "name"), "B");

    // Without descend only following siblings are looked at.
    x::Node* lib = x::find_element(top, top, "lib", nullptr, nullptr, true);
    ASSERT_NE(lib, nullptr);
    EXPECT_STREQ(x::name(lib), "libs");  // "libs" contains "lib" and comes first
    // Starting at libs with descend on, the search enters its children, and the first child, lib,
    // matches.
    x::Node* first_slot = x::find_element(lib, top, "lib", nullptr, nullptr, true);
    EXPECT_STREQ(x::name(first_slot), "lib");
    // manu is the only sibling after lib and does not contain obj. The result is therefore null,
    // even though obj elements come later in the tree.
    EXPECT_EQ(x::find_element(first_slot, top, "obj", nullptr, nullptr, false), nullptr);

    // Attribute filter: name contains, value equals.
    x::Node* b = x::find_element(top, top, "obj", "name", "B", true);
    // The value must equal B exactly, so A is skipped. The node returned is the same one found
    // earlier by descending from A.
    EXPECT_EQ(b, inner);
    // No name value equals C, and no element name contains "nothing", so both searches return
    // null.
    EXPECT_EQ(x::find_element(top, top, "obj", "name", "C", true), nullptr);
    EXPECT_EQ(x::find_element(top, top, "nothing", nullptr, nullptr, true), nullptr);
}

TEST(Xml, GetAttrTakesFirstWrittenAttributeWhoseNameContainsText) {
    const auto doc = x::parse("<p noti_rw=\"1\" rw=\"2\" noti=\"0\"/>", x::Content::None);
    ASSERT_TRUE(doc);
    x::Node* p = doc->document_element();
    EXPECT_STREQ(x::get_attr(p, "rw"), "1");  // noti_rw is written first
    // noti_rw also contains noti and is written before noti, so its 1 wins over noti's 0.
    EXPECT_STREQ(x::get_attr(p, "noti"), "1");
    // When no attribute name contains the text, the result is a null pointer, not an empty string.
    EXPECT_EQ(x::get_attr(p, "max"), nullptr);
}

TEST(Xml, WireFormIsExact) {
    // Fixes the exact output. The declaration line ends in a newline. The four characters &, <, >
    // and " are escaped both in the attribute value and in text. An element with no children, or
    // with empty text, is written self-closed. The document ends with one newline.
    x::Tree root = x::new_declaration();
    x::Node* env = x::new_element(root.get(), "SOAP-ENV:Envelope");
    x::set_attr(env, "a", "1&2<3>4\"5");
    x::new_element(env, "detail");
    x::new_text_element(env, "v", "x & <y> \"z\"");
    x::new_text_element(env, "e", "");
    const auto wire = x::to_wire(root.get());
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<SOAP-ENV:Envelope a=\"1&amp;2&lt;3&gt;4&quot;5\"><detail/>"
              "<v>x &amp; &lt;y&gt; &quot;z&quot;</v><e/></SOAP-ENV:Envelope>\n");
}

TEST(Xml, LongDocumentsAreNotWrapped) {
    x::Tree root = x::new_declaration();
    x::Node* env = x::new_element(root.get(), "E");
    // Twenty attributes make a line far longer than a wrapping writer would allow. Only the two
    // newlines, after the declaration and at the end, may appear.
    for (int i = 0; i < 20; ++i) x::set_attr(env, ("attribute" + std::to_string(i)).c_str(), "value");
    const auto wire = x::to_wire(root.get());
    ASSERT_TRUE(wire);
    EXPECT_EQ(std::count(wire->begin(), wire->end(), '\n'), 2);
}

// The direct writer against the library's own: the same bytes for built
// trees and for parsed ones, including the kinds it hands to the library.
TEST(Xml, DirectWriterWritesTheLibrarysBytes) {
    struct Case {
        const char* what;
        const char* text;
        x::Content content;
    };
    // The cases cover empty elements, attributes including an empty value, escapes,
    // whitespace-only text, nesting, mixed content, prefixed names, UTF-8 bytes, a comment, and
    // word-split text under Content::None.
    const Case cases[] = {
        {"empty element", "<a/>", x::Content::Opaque},
        {"empty with attributes", "<a x=\"1\" y=\"\"/>", x::Content::Opaque},
        {"entities in text and attributes", "<a k=\"&amp;&lt;&gt;&quot;'\">&amp; &lt;b&gt; &quot;q&quot; 'a'</a>",
         x::Content::Opaque},
        {"white space between elements kept", "<a>\n  <b>1</b>\n  <c> </c>\n</a>", x::Content::Opaque},
        {"deep nesting and siblings", "<a><b><c><d>t</d></c><e/></b><f>u</f><g><h/></g></a>", x::Content::Opaque},
        {"mixed content", "<a>x<b>y</b>z<c/>w</a>", x::Content::Opaque},
        {"prefixed names", "<soap:E xmlns:soap=\"u\"><soap:B><cwmp:M>v</cwmp:M></soap:B></soap:E>",
         x::Content::Opaque},
        {"non-ASCII text", "<a n=\"\xc3\xa9\">\xe2\x82\xac \xc3\xbc</a>", x::Content::Opaque},
        {"comment (library writer)", "<a><!-- note --><b>1</b></a>", x::Content::Opaque},
        {"text nodes (library writer)", "<a><b>one two  three</b><c>x</c></a>", x::Content::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto doc = x::parse(c.text, c.content);
        ASSERT_TRUE(doc);
        x::Node* e = doc->document_element();
        // Both writers render the same element. Either may fail, so each optional is checked
        // before the comparison.
        const auto direct = x::element_to_string(e);
        const auto library = x::library_element_to_string(e);
        ASSERT_TRUE(direct);
        ASSERT_TRUE(library);
        EXPECT_EQ(*direct, *library);
        // A subtree on its own as well: the writer stops at its element.
        x::Node* first = mxmlGetFirstChild(e);
        while (first != nullptr && !x::is_element(first)) first = mxmlGetNextSibling(first);
        // Only the first element child is used, because the loop above skips text and comment
        // nodes. Cases without an element child, such as <a/>, skip this check.
        if (first != nullptr) {
            // Comparing the optionals directly also passes when both writers fail.
            EXPECT_EQ(x::element_to_string(first), x::library_element_to_string(first));
        }
    }

    // A built answer of the usual shape.
    x::Tree root = x::new_declaration();
    x::Node* env = x::new_element(root.get(), "SOAP-ENV:Envelope");
    x::set_attr(env, "xmlns:SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/");
    x::Node* list = x::new_element(env, "ParameterList");
    x::set_attr(list, "SOAP-ENC:arrayType", "cwmp:ParameterValueStruct[3]");
    // An empty value, a plain value and a value full of escapes each get their own Value element.
    for (const char* v : {"", "plain", "a<b>&\"c\""}) {
        x::Node* pv = x::new_element(list, "ParameterValueStruct");
        x::new_text_element(pv, "Name", "InternetGatewayDevice.X");
        x::Node* value = x::new_text_element(pv, "Value", v);
        x::set_attr(value, "xsi:type", "xsd:string");
    }
    // The whole envelope is compared, including prefixed attribute names and a URL value.
    EXPECT_EQ(x::element_to_string(env), x::library_element_to_string(env));

    // Not an element: nothing written.
    EXPECT_FALSE(x::element_to_string(nullptr));
    // out starts non-empty to show that append_element leaves the buffer untouched on null,
    // neither clearing it nor writing part of an element.
    std::string out = "kept";
    EXPECT_FALSE(x::append_element(out, nullptr));
    EXPECT_EQ(out, "kept");
}

// Entries written as wire text, hung below an element, give the bytes of the
// same entries built as nodes and written by the library.
TEST(Xml, WireTextWritesWhatTheNodesWould) {
    struct Case {
        const char* what;
        std::string name;
        std::string value;
    };
    // The NUL case is built as a 12-byte std::string, so the bytes after the NUL reach both paths.
    const Case cases[] = {
        {"plain", "InternetGatewayDevice.DeviceInfo.Manufacturer", "Example"},
        {"empty value (childless element)", "InternetGatewayDevice.X", ""},
        {"characters to escape", "A&B<C>", "a<b>&\"c\" 'd'"},
        {"text after a NUL is not written", "N", std::string("before\0after", 12)},
        {"non-ASCII", "N", "\xe2\x82\xac \xc3\xbc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reference tree: the entry built node by node, to be written by the library.
        x::Tree built = x::new_declaration();
        x::Node* list = x::new_element(built.get(), "ParameterList");
        x::set_attr(list, "SOAP-ENC:arrayType", "cwmp:ParameterValueStruct[1]");
        x::Node* pv = x::new_element(list, "ParameterValueStruct");
        x::new_text_element(pv, "Name", c.name);
        x::Node* value = x::new_text_element(pv, "Value", c.value);
        x::set_attr(value, "xsi:type", "xsd:string");

        // The second tree has the same ParameterList, but its ParameterValueStruct arrives as one
        // string of wire text.
        x::Tree written = x::new_declaration();
        x::Node* wlist = x::new_element(written.get(), "ParameterList");
        x::set_attr(wlist, "SOAP-ENC:arrayType", "cwmp:ParameterValueStruct[1]");
        std::string wire = "<ParameterValueStruct>";
        // nullptr with an empty value gives a Name element with no attribute. Value gets
        // xsi:type="xsd:string", the same attribute set on the built node.
        x::append_text_element(wire, "Name", nullptr, {}, c.name);
        x::append_text_element(wire, "Value", "xsi:type", "xsd:string", c.value);
        wire += "</ParameterValueStruct>";
        // A null return would mean the text was not attached to wlist.
        ASSERT_NE(x::add_wire_text(wlist, std::move(wire)), nullptr);

        const auto library = x::library_element_to_string(list);
        ASSERT_TRUE(library);
        // Writing wlist must copy the stored wire text as it stands, giving the library's bytes
        // for the built list.
        EXPECT_EQ(x::element_to_string(wlist), library);
        // The whole documents, declaration included, must match as well.
        EXPECT_EQ(x::to_wire(written.get()), x::to_wire(built.get()));
    }
}
