// Strict loading of outside XML: what pugixml lets pass is refused, valid documents read as before.
#include "tool/xmlnodes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "support/childrun.hpp"

namespace {

std::string nested(size_t depth, const std::string& inner = "") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "<a>";
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
}

std::string load_error(const std::string& xml, unsigned flags = pugi::parse_default) {
    pugi::xml_document doc;
    try {
        tool::load_xml(doc, xml.data(), xml.size(), flags, pugi::encoding_utf8);
    } catch (const tool::XmlNotWellFormed& e) {
        return e.what();
    }
    return "";
}

TEST(LoadXml, RefusesWhatIsNotWellFormed) {
    std::string many_attrs = "<r";
    for (int i = 0; i < 40; ++i) many_attrs += " a" + std::to_string(i) + "=\"1\"";
    struct Case {
        const char* name;
        std::string xml;
        const char* error;  // nullptr: pugixml's own description
    } cases[] = {
        {"element after the root", "<repomd/><extra/>", "junk after document element"},
        {"text after the root", "<repomd></repomd>junk", "junk after document element"},
        {"CDATA after the root", "<r/><![CDATA[x]]>", "junk after document element"},
        {"text before the root", "x<r/>", "syntax error"},
        {"empty", "", "no element found"},
        {"comment only", "<!-- c -->", "no element found"},
        {"duplicate attribute", R"(<data type="primary" type="x"/>)", "duplicate attribute"},
        {"duplicate among many", many_attrs + " a7=\"2\"/>", "duplicate attribute"},
        {"undefined entity", "<r>&nbsp;</r>", "undefined entity"},
        {"undefined entity in attribute", R"(<r a="&e;"/>)", "undefined entity"},
        {"entity of an internal DTD", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", "undefined entity"},
        {"bare ampersand", "<r>a & b</r>", "not well-formed (invalid token)"},
        {"unterminated reference", "<r>&amp</r>", "not well-formed (invalid token)"},
        {"bad hex digit", "<r>&#xZ1;</r>", "not well-formed (invalid token)"},
        {"reference to NUL", "<r>&#0;</r>", "reference to invalid character number"},
        {"reference to a surrogate", "<r>&#xD800;</r>", "reference to invalid character number"},
        {"reference beyond Unicode", "<r>&#x110000;</r>", "reference to invalid character number"},
        {"reference far beyond Unicode", "<r>&#99999999999999999999999;</r>", "reference to invalid character number"},
        {"less-than in attribute", R"(<r a="<"/>)", "not well-formed (invalid token)"},
        {"unclosed element", "<r><a>", nullptr},
        {"mismatched end", "<r><a></r>", nullptr},
        {"too deep", nested(tool::kXmlMaxDepth + 1), "elements nested deeper than 1000 levels"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = load_error(c.xml);
        if (c.error) EXPECT_EQ(error, c.error);
        else EXPECT_NE(error, "");
    }
}

TEST(LoadXml, ReadsValidDocumentsAsPugixmlDoes) {
    struct Case {
        const char* name;
        std::string xml;
    } cases[] = {
        {"leading zeros in references", "<r a=\"&#x000000041;\">&#0000000066;</r>"},
        {"references in text and attributes",
         "<?xml version=\"1.0\"?>\n<!-- head --><r a=\"&lt;&amp;&#65;&#x42;&quot;&apos;\">x &gt; &#x4e2d;&#128512;</r>\n"},
        {"blanks in attributes", "<r a=\"1\n2\t3\" b=\"&#10;&#13;\"/>"},
        {"text across comments", "<r>a &amp; <!-- c --> b<![CDATA[&x;]]></r>"},
        {"DOCTYPE without entities", "<!DOCTYPE r><?pi x?><r><c/></r>"},
        {"deepest accepted", nested(tool::kXmlMaxDepth, "&amp;")},
    };
    const unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pugi::xml_document ours, theirs;
        pugi::xml_node root;
        ASSERT_NO_THROW(root = tool::load_xml(ours, c.xml.data(), c.xml.size(), flags, pugi::encoding_utf8));
        ASSERT_TRUE(theirs.load_buffer(c.xml.data(), c.xml.size(), flags, pugi::encoding_utf8));
        EXPECT_EQ(root, ours.document_element());
        std::ostringstream a, b;
        root.print(a, "", pugi::format_raw);
        theirs.document_element().print(b, "", pugi::format_raw);
        EXPECT_EQ(a.str(), b.str());
    }
    // In place, and a fragment ending in text keeps its last byte.
    std::string data = "<r>text</r>";
    pugi::xml_document doc;
    EXPECT_STREQ(tool::load_xml_inplace(doc, data.data(), data.size(), flags, pugi::encoding_utf8).child_value(), "text");
}

namespace {

// UTF-16 LE with its byte order mark, from ASCII text.
std::string utf16le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

}  // namespace

// Each document under both loaders and every flag set a caller passes. pugixml let through one
// last junk byte in place, a last stray "<" when keeping blank text, and raw control characters.
TEST(LoadXml, StrayBytesAndControlCharactersUnderEveryLoader) {
    const unsigned flag_sets[] = {
        pugi::parse_default,
        pugi::parse_default | pugi::parse_ws_pcdata,
        pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi,
        pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype,
    };
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::string xml;
        bool accepted;
        pugi::xml_encoding encoding = pugi::encoding_utf8;
    } cases[] = {
        {"blanks after the root", "<r/> \r\n\t", true},
        {"blanks before an end tag's >", "<r></r \n>", true},
        {"comment last", "<r/><!-- > -->", true},
        {"comment holding > last", "<r/><!-->-->", true},
        {"processing instruction last", "<r/><?pi a>?>\n", true},
        {"> in text", "<r>a > b</r>", true},
        {"tab, LF and CR in text, attribute and comment", "<r a=\"\t\n\r\">\t\n\r<!--\t\n\r--></r>", true},
        {"DEL and C1 controls", "<r a=\"\x7f\">\xc2\x80\xc2\x9f</r>", true},
        {"one junk letter", "<repomd></repomd>x", false},
        {"two junk letters", "<repomd></repomd>xy", false},
        {"junk letter after blanks", "<r/>\n\nx", false},
        {"junk >", "<r/>>", false},
        {"junk > after blanks", "<r/> >", false},
        {"junk > after an end tag and CRLF", "<r></r>\r\n>", false},
        {"junk > after a comment", "<r/><!-- c -->>", false},
        {"stray <", "<r/><", false},
        {"stray < after a blank", "<r/> <", false},
        {"stray < after a line end", "<r/>\n<", false},
        {"stray < then a blank", "<r/> < ", false},
        {"U+0001 in text", "<r>a\x01</r>", false},
        {"U+001F in an attribute", "<r a=\"\x1f\"/>", false},
        {"U+000B in a comment", "<r><!-- \x0b --></r>", false},
        {"U+000C in a processing instruction", "<?pi \x0c?><r/>", false},
        {"U+0008 in CDATA", "<r><![CDATA[\x08]]></r>", false},
        {"U+000E in a DOCTYPE", "<!DOCTYPE r \x0e><r/>", false},
        {"U+0002 in the declaration", "<?xml version=\"1.0\x02\"?><r/>", false},
        {"U+001B after the root", "<r/>\x1b\n", false},
        {"NUL inside the root", "<r>" + nul + "</r>", false},
        {"NUL after the root", "<r/>" + nul + "<x", false},
        {"reference to U+0001", "<r>&#1;</r>", false},
        {"UTF-16", utf16le("<r a=\"1\">t</r>\n"), true, pugi::encoding_auto},
        {"UTF-16 U+0001", utf16le("<r>\x01</r>"), false, pugi::encoding_auto},
        {"UTF-16 junk letter", utf16le("<r/>x"), false, pugi::encoding_auto},
        {"UTF-16 stray < after a blank", utf16le("<r/> <"), false, pugi::encoding_auto},
        {"UTF-16 with half a character at the end", utf16le("<r/>") + "\n", false, pugi::encoding_auto},
        {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\x85\">\xe9</r>", true, pugi::encoding_auto},
        {"Latin-1 junk letter", "<?xml version=\"1.0\" encoding=\"latin1\"?><r/>x", false, pugi::encoding_auto},
        {"Latin-1 U+0001", "<?xml version=\"1.0\" encoding=\"latin1\"?><r>\xe9\x01</r>", false, pugi::encoding_auto},
    };
    for (const auto& c : cases) {
        for (unsigned flags : flag_sets) {
            SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(flags));
            pugi::xml_document copied, in_place;
            std::string buffer = c.xml;
            std::optional<std::string> a, b;
            try {
                std::ostringstream out;
                tool::load_xml(copied, c.xml.data(), c.xml.size(), flags, c.encoding).print(out, "", pugi::format_raw);
                a = out.str();
            } catch (const tool::XmlNotWellFormed&) {
            }
            try {
                std::ostringstream out;
                tool::load_xml_inplace(in_place, buffer.data(), buffer.size(), flags, c.encoding)
                    .print(out, "", pugi::format_raw);
                b = out.str();
            } catch (const tool::XmlNotWellFormed&) {
            }
            EXPECT_EQ(a.has_value(), c.accepted) << "copied";
            EXPECT_EQ(b.has_value(), c.accepted) << "in place";
            EXPECT_EQ(a, b);
        }
    }
}

TEST(LoadXml, HostileNestingEndsInTheErrorWithLittleMemory) {
    auto run = testsupport::run_in_child([] { return load_error(nested(200000)).starts_with("elements nested"); });
    EXPECT_TRUE(run.exited && run.code == 0) << run.code << " signal " << run.signal;
    EXPECT_LT(run.peak_rss_kib, testsupport::kGibInKib);
}

}  // namespace
