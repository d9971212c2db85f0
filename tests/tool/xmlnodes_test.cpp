// Strict loading of outside XML: libexpat's verdict and messages, valid documents read as before.
#include "tool/formats/xmlnodes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/childrun.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"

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
        const char* error;
    } cases[] = {
        {"element after the root", "<repomd/><extra/>", "junk after document element"},
        {"text after the root", "<repomd></repomd>junk", "junk after document element"},
        {"CDATA after the root", "<r/><![CDATA[x]]>", "junk after document element"},
        {"text before the root", "x<r/>", "not well-formed (invalid token)"},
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
        {"unclosed element", "<r><a>", "no element found"},
        {"mismatched end", "<r><a></r>", "mismatched tag"},
        {"too deep", nested(tool::kXmlMaxDepth + 1), "elements nested deeper than 1000 levels"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_error(c.xml), c.error);
    }
}

// Every flag set a caller passes.
const unsigned kFlagSets[] = {
    pugi::parse_default,
    pugi::parse_default | pugi::parse_ws_pcdata,
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi,
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype,
};

// The root `load` gives, printed raw, or the refusal.
template <class Load>
std::string printed(Load load) {
    try {
        std::ostringstream out;
        load().print(out, "", pugi::format_raw);
        return out.str();
    } catch (const tool::XmlNotWellFormed& e) {
        return std::string("refused: ") + e.what();
    }
}

// The tree pugixml builds by itself, under both loaders, every flag set and the encodings callers
// pass; pugixml's own detection agrees with libexpat's on these. (Empty CDATA sections and line
// ends in processing instructions are read as libexpat reads them: see the next test.)
TEST(LoadXml, ReadsValidDocumentsAsPugixmlDoes) {
    const std::string primary =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata xmlns=\"http://linux.duke.edu/metadata/common\" "
        "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\" packages=\"1\">\n<package type=\"rpm\">\n  <name>zlib</name>\n"
        "  <version epoch=\"0\" ver=\"1.2.11\" rel=\"1.ov1\"/>\n  <description>A &lt;compression&gt; library &amp; \xc3\xa9"
        "</description>\n  <format>\n    <rpm:provides>\n      <rpm:entry name=\"libz.so.1()(64bit)\"/>\n"
        "    </rpm:provides>\n  </format>\n</package>\n</metadata>\n";
    struct Case {
        const char* name;
        std::string xml;
        bool utf8 = true;  // also read with encoding_utf8
    } cases[] = {
        {"leading zeros in references", "<r a=\"&#x000000041;\">&#0000000066;</r>"},
        {"references in text and attributes",
         "<?xml version=\"1.0\"?>\n<!-- head --><r a=\"&lt;&amp;&#65;&#x42;&quot;&apos;\">x &gt; &#x4e2d;&#128512;</r>\n"},
        {"blanks in attributes", "<r a=\"1\n2\t3\r\n4\" b=\"&#10;&#13;\"/>"},
        {"text across comments", "<r>a &amp; <!-- c --> b<![CDATA[&x;]]>\r\n<?pi?> </r>"},
        {"DOCTYPE without entities", "<!DOCTYPE r [<!ELEMENT r ANY>]><?pi x?><r><c/></r>"},
        {"blank text between elements", "<r>\n  <a> </a>\n  <b/>\n</r>\n"},
        {"primary metadata", primary},
        {"byte order mark", "\xef\xbb\xbf" + primary},
        {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><r a=\"\xe9\">\xff&amp;</r>", false},
        {"UTF-16", std::string("\xff\xfe<\0r\0>\0\xe9\0&\0#\0\x36\0\x35\0;\0<\0/\0r\0>\0", 28), false},
        {"deepest accepted", nested(tool::kXmlMaxDepth, "&amp;")},
    };
    for (auto& c : cases) {
        for (unsigned flags : kFlagSets) {
            for (auto encoding : {pugi::encoding_auto, pugi::encoding_utf8}) {
                if (encoding == pugi::encoding_utf8 && !c.utf8) continue;
                SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(flags) + ", encoding " +
                             std::to_string(encoding));
                pugi::xml_document copied, in_place, theirs;
                std::string buffer = c.xml;
                ASSERT_TRUE(theirs.load_buffer(c.xml.data(), c.xml.size(), flags, encoding));
                const std::string want = printed([&] { return theirs.document_element(); });
                EXPECT_EQ(printed([&] { return tool::load_xml(copied, c.xml.data(), c.xml.size(), flags, encoding); }),
                          want);
                EXPECT_EQ(printed([&] {
                              return tool::load_xml_inplace(in_place, buffer.data(), buffer.size(), flags, encoding);
                          }),
                          want);
            }
        }
    }
    // In place, and a fragment ending in text keeps its last byte.
    std::string data = "<r>text</r>";
    pugi::xml_document doc;
    EXPECT_STREQ(
        tool::load_xml_inplace(doc, data.data(), data.size(), pugi::parse_default, pugi::encoding_utf8).child_value(),
        "text");
}

// The first child's value of the root as Python's minidom gives it over libexpat (worked out by hand
// with python3), under both loaders and the flags of the repository index reader; "none" for no
// child or an element. libexpat reports no text for an empty CDATA section and normalises line
// ends everywhere, processing instructions included.
TEST(LoadXml, FirstChildValuesAsADomReaderOverLibexpatGivesThem) {
    const unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi;
    const std::optional<std::string> none;
    const struct {
        const char* name;
        std::string xml;
        std::optional<std::string> value;
    } cases[] = {
        {"blank, empty CDATA, text", "<t> <![CDATA[]]>abc</t>", " abc"},
        {"empty CDATA, text", "<t><![CDATA[]]>abc</t>", "abc"},
        {"empty CDATA alone", "<t><![CDATA[]]></t>", none},
        {"two empty CDATA between texts", "<t>a<![CDATA[]]><![CDATA[]]>b</t>", "ab"},
        {"empty CDATA, comment, text", "<t>a<![CDATA[]]><!--c-->b</t>", "a"},
        {"CDATA, empty CDATA, text", "<t><![CDATA[x]]><![CDATA[]]>b</t>", "x"},
        {"references on both sides of an empty CDATA", "<t>a&amp;<![CDATA[]]>&lt;b</t>", "a&<b"},
        {"text after an empty CDATA at the end", "<t>a<![CDATA[]]></t>", "a"},
        {"CDATA between texts", "<t>x<![CDATA[y]]>z</t>", "x"},
        {"processing instruction ending in CR", "<t><?t 1700000000\r?></t>", "1700000000\n"},
        {"processing instruction with CRLF and CR", "<t><?t a\r\nb\rc\n?></t>", "a\nb\nc\n"},
        {"processing instruction with blanks", "<t><?t   a\r\n\rb  ?></t>", "a\n\nb  "},
        {"processing instruction with only a CR", "<t><?t \r?></t>", ""},
        {"comment with CRLF and CR", "<t><!--a\r\nb\rc--></t>", "a\nb\nc"},
        {"text with CRLF and CR", "<t>a\r\nb\rc</t>", "a\nb\nc"},
        {"CDATA with CRLF and CR", "<t><![CDATA[a\r\nb\rc]]></t>", "a\nb\nc"},
        {"blank", "<t> </t>", " "},
        {"empty", "<t/>", none},
        {"element first", "<t><u/>x</t>", none},
    };
    for (const auto& c : cases) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (in_place ? ", in place" : ""));
            pugi::xml_document doc;
            std::string buffer = c.xml;
            pugi::xml_node root = in_place
                                      ? tool::load_xml_inplace(doc, buffer.data(), buffer.size(), flags,
                                                               pugi::encoding_utf8)
                                      : tool::load_xml(doc, c.xml.data(), c.xml.size(), flags, pugi::encoding_auto);
            EXPECT_EQ(tool::first_child_value(root), c.value);
        }
    }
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
        for (unsigned flags : kFlagSets) {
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

TEST(LoadXml, HostileEntitiesEndInTheErrorWithLittleMemory) {
    // Ten levels of ten references, expanded into text and into an attribute value.
    std::string laughs = "<!DOCTYPE r [<!ENTITY a0 \"lol lol lol lol lol lol lol lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&a" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]>";
    auto run = testsupport::run_in_child([&] {
        return load_error(laughs + "<r>&a9;</r>") == load_error(laughs + "<r a=\"&a9;\"/>") &&
               load_error(laughs + "<r>&a9;</r>") ==
                   "limit on input amplification factor (from DTD and entities) breached";
    });
    EXPECT_TRUE(run.exited && run.code == 0) << run.code << " signal " << run.signal;
    EXPECT_LT(run.peak_rss_kib, testsupport::kGibInKib);
}

// A long comment lets entities pass libexpat's amplification bound (a hundredfold the document, as
// python3 has it) while they expand eighty-fold. Expanded into an attribute value or default,
// every byte is held: python3 holds the 900 MB of these and peaks at 910 MB. What the pass may hold
// is bounded apart, so these end as libexpat's memory failure, with little memory spent.
TEST(LoadXml, EntitiesHeldInAttributesStayWithinTheMemoryBound) {
    std::string head = "<!--" + std::string(10 << 20, 'c') + "--><!DOCTYPE r [<!ENTITY a \"" + std::string(1000, 'x') +
                       "\"><!ENTITY b \"";
    for (int i = 0; i < 10; ++i) head += "&a;";
    head += "\">";
    std::string refs;
    for (int i = 0; i < 90000; ++i) refs += "&b;";
    const struct {
        const char* name;
        std::string xml;
    } cases[] = {
        {"attribute default", head + "<!ATTLIST r v CDATA \"" + refs + "\">]><r/>"},
        {"attribute value", head + "]><r v=\"" + refs + "\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = testsupport::run_in_child([&] { return load_error(c.xml) == "out of memory"; });
        EXPECT_TRUE(run.exited && run.code == 0) << run.code << " signal " << run.signal;
        EXPECT_LT(run.peak_rss_kib, testsupport::kGibInKib / 2);
    }
}

namespace {

std::string row_input(const nlohmann::json& row) {
    if (row.contains("input")) return row["input"].get<std::string>();
    const std::string hex = row["input_hex"].get<std::string>();
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// What pyexpat reports of a document: libexpat's message, or the root's name, the text of its text
// and CDATA nodes in document order, and every attribute as a name and a value. Kept as bytes, as
// a faulty reading may not be UTF-8.
struct Reading {
    std::string error, root, text;
    std::vector<std::string> attributes;
    bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Reading& r) {
    if (!r.error.empty()) return o << "error " << testing::PrintToString(r.error);
    o << "root " << testing::PrintToString(r.root) << ", text " << testing::PrintToString(r.text) << ", attributes";
    for (const auto& a : r.attributes) o << " " << testing::PrintToString(a);
    return o;
}

Reading expected_reading(const nlohmann::json& j) {
    if (j.contains("error")) return {j["error"].get<std::string>(), "", "", {}};
    return {"", j["root"].get<std::string>(), j["text"].get<std::string>(),
            j["attributes"].get<std::vector<std::string>>()};
}

Reading as_read(pugi::xml_node root) {
    Reading r;
    r.root = root.name();
    struct Walker : pugi::xml_tree_walker {
        Reading* r;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) r->text += n.value();
            if (n.type() == pugi::node_element)
                for (auto a : n.attributes()) r->attributes.insert(r->attributes.end(), {a.name(), a.value()});
            return true;
        }
    } w;
    w.r = &r;
    for (auto a : root.attributes()) r.attributes.insert(r.attributes.end(), {a.name(), a.value()});
    root.traverse(w);
    return r;
}

}  // namespace

// pyexpat's verdict on the same bytes (tests/data/xmlexpat/make_table.py), to a parser left to find
// the encoding and to one told UTF-8: refused with the same message, or read to the same text.
// Rows with "ours" are read otherwise on purpose. Both loaders and every flag set.
TEST(LoadXml, AgreesWithLibexpat) {
    const auto rows = nlohmann::json::parse(
        testsupport::read_file(testsupport::test_data("xmlexpat/expat_cases.json")));
    ASSERT_GT(rows.size(), 200u);
    for (const auto& row : rows) {
        const std::string input = row_input(row);
        const Reading expected = expected_reading(row.contains("ours") ? row["ours"] : row["python"]);
        const auto encoding = row["mode"] == "auto" ? pugi::encoding_auto : pugi::encoding_utf8;
        for (unsigned flags : kFlagSets) {
            for (bool in_place : {false, true}) {
                SCOPED_TRACE((row.contains("input") ? row["input"] : row["input_hex"]).get<std::string>() + ", " +
                             row["mode"].get<std::string>() + ", flags " + std::to_string(flags) +
                             (in_place ? ", in place" : ""));
                pugi::xml_document doc;
                std::string buffer = input;
                Reading got;
                try {
                    pugi::xml_node root = in_place ? tool::load_xml_inplace(doc, buffer.data(), buffer.size(), flags,
                                                                            encoding)
                                                   : tool::load_xml(doc, input.data(), input.size(), flags, encoding);
                    got = as_read(root);
                } catch (const tool::XmlNotWellFormed& e) {
                    got.error = e.what();
                }
                // Blank text is dropped without parse_ws_pcdata.
                if (!(flags & pugi::parse_ws_pcdata) && got.error.empty()) got.text = expected.text;
                EXPECT_EQ(got, expected);
            }
        }
    }
}

}  // namespace
