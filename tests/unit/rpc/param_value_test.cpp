/*
 * Checks the three conversions of rpc/param_value. to_device turns an ACS text into the device
 * form of a type letter or refuses it. from_device writes a device value back in its wire form.
 * declared_type maps an xsi:type name to its letter. The letters used are b, i, u, s, d and B,
 * with '\0' or an empty result for anything else.
 */
#include "rpc/param_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using cwmp::rpc::declared_type;
using cwmp::rpc::DeviceValue;
using cwmp::rpc::from_device;
using cwmp::rpc::to_device;

TEST(ParamValue, AcsTextsConvertToTheDeviceFormOfTheirTypeOrAreRefused) {
    struct Case {
        char type;
        std::string text;
        std::optional<std::int32_t> number;  // for i u b: the int32 the device gets
        bool ok;
    };
    const std::string longest(255, 'x');
    // Booleans accept true, false, 1 and 0, but not TRUE, yes or empty text. Integers are plain
    // digits within 32 bits, leading zeros allowed, with a minus only for i. For u, 4294967295
    // comes back as -1, the same 32 bits read as signed. Strings fit up to 255 characters.
    const Case cases[] = {
        {'b', "true", 1, true},
        {'b', "1", 1, true},
        {'b', "false", 0, true},
        {'b', "0", 0, true},
        {'b', "yes", {}, false},
        {'b', "TRUE", {}, false},
        {'b', "", {}, false},
        {'i', "-2147483648", -2147483647 - 1, true},
        {'i', "2147483647", 2147483647, true},
        {'i', "007", 7, true},
        {'i', "2147483648", {}, false},
        {'i', "-2147483649", {}, false},
        {'i', "-", {}, false},
        {'i', "+5", {}, false},
        {'i', " 5", {}, false},
        {'i', "5 ", {}, false},
        {'i', "", {}, false},
        {'u', "4294967295", -1, true},  // its 32-bit pattern
        {'u', "0", 0, true},
        {'u', "4294967296", {}, false},
        {'u', "99999999999999999999999999", {}, false},
        {'u', "-1", {}, false},
        {'u', "+1", {}, false},
        {'u', "1e3", {}, false},
        {'s', "", {}, true},
        {'s', longest, {}, true},
        {'s', longest + "y", {}, false},  // does not fit the device's buffer
        {'B', "", {}, true},
        {'d', "2010-01-01T00:00:00Z", {}, true},
        {'d', "1969-12-31T23:59:59", {}, false},
        {'d', "yesterday", {}, false},
        {'d', "", {}, false},
        {'x', "1", {}, false},
    };
    for (const Case& c : cases) {
        const auto v = to_device(c.type, c.text);
        ASSERT_EQ(v.has_value(), c.ok) << c.type << " '" << c.text << "'";
        if (!v) continue;
        // A number is compared for i, u and b; other types keep their text unchanged.
        if (c.number) {
            EXPECT_EQ(v->number, *c.number) << c.text;
        } else {
            EXPECT_EQ(v->text_view(), c.text);
        }
    }
}

TEST(ParamValue, DeviceValuesAreWrittenInTheWireFormOfTheirType) {
    auto value = [](char type, std::int32_t n, const char* text = "") {
        DeviceValue v;
        v.type = type;
        v.number = n;
        std::copy(text, text + std::char_traits<char>::length(text), v.text.begin());
        return v;
    };
    EXPECT_EQ(from_device(value('u', -1)), "4294967295");
    EXPECT_EQ(from_device(value('i', -1)), "-1");
    // Any non-zero boolean is written as 1.
    EXPECT_EQ(from_device(value('b', 5)), "1");  // never anything but 0 or 1
    EXPECT_EQ(from_device(value('b', 0)), "0");
    EXPECT_EQ(from_device(value('d', 0, "2010-01-01T00:00:00")), "2010-01-01T00:00:00");
    EXPECT_EQ(from_device(value('?', 0)), std::nullopt);
}

TEST(ParamValue, DeclaredTypesAreReadAfterTheirPrefix) {
    EXPECT_EQ(declared_type("xsd:string"), 's');
    EXPECT_EQ(declared_type("string"), 's');
    EXPECT_EQ(declared_type("soap-enc:int"), 'i');
    EXPECT_EQ(declared_type("xsd:unsignedInt"), 'u');
    EXPECT_EQ(declared_type("xsd:boolean"), 'b');
    EXPECT_EQ(declared_type("xsd:dateTime"), 'd');
    EXPECT_EQ(declared_type("xsd:base64"), 'B');
    // Names are case-sensitive and only one prefix is removed, so a:b:int is unknown.
    EXPECT_EQ(declared_type("xsd:UnsignedInt"), '\0');
    EXPECT_EQ(declared_type("xsd:hexBinary"), '\0');
    EXPECT_EQ(declared_type("a:b:int"), '\0');
    EXPECT_EQ(declared_type(""), '\0');
}

}  // namespace
