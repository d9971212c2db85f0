// Strict loading of outside XML: what pugixml lets pass is refused, valid documents read as before.
#include "tool/xmlnodes.hpp"

#include <gtest/gtest.h>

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

TEST(LoadXml, HostileNestingEndsInTheErrorWithLittleMemory) {
    auto run = testsupport::run_in_child([] { return load_error(nested(200000)).starts_with("elements nested"); });
    EXPECT_TRUE(run.exited && run.code == 0) << run.code << " signal " << run.signal;
    EXPECT_LT(run.peak_rss_kib, testsupport::kGibInKib);
}

}  // namespace
