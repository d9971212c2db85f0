// What the strict XML loader reads of a DOCTYPE's attribute defaults, and UTF-16 surrogates that
// do not pair.
#include <gtest/gtest.h>

#include <string>

#include "tool/formats/xmlnodes.hpp"

namespace {

using tool::DefaultAttributes;

// Every element's name and attributes in document order: "r(d=v) c()".
std::string attributes_of(const std::string& xml, DefaultAttributes defaults) {
    // The document owns the nodes and root is only a handle into it, so doc must live until the
    // copy below is made.
    pugi::xml_document doc;
    // A refusal leaves here as an exception, which refusal() turns into text. The encoding is
    // detected from the bytes, so one call serves both UTF-8 and UTF-16 input.
    pugi::xml_node root = tool::load_xml(doc, xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto,
                                         defaults);
    std::string out;
    struct Walker : pugi::xml_tree_walker {
        std::string* out;
        bool for_each(pugi::xml_node& n) override {
            // Returning true keeps the walk going, as false would end it; text and other nodes are
            // thus passed over without losing the elements after them.
            if (n.type() != pugi::node_element) return true;
            *out += std::string(out->empty() ? "" : " ") + n.name() + "(";
            bool first = true;
            for (pugi::xml_attribute a : n.attributes()) {
                *out += std::string(first ? "" : " ") + a.name() + "=" + a.value();
                first = false;
            }
            *out += ")";
            return true;
        }
    } w;
    // A local class cannot use the local variables of its function, so the walker reaches the
    // result through this pointer, which must be set before traverse.
    w.out = &out;
    // The walker starts below its node: the root is written first by hand.
    pugi::xml_document holder;
    // The copy takes the attributes and the whole subtree along. With the root now a child of
    // holder, a single walk reports it first and then its descendants.
    holder.append_copy(root);
    holder.traverse(w);
    return out;
}

// Only XmlNotWellFormed counts as a refusal; another exception passes through and fails the test.
std::string refusal(const std::string& xml, DefaultAttributes defaults = DefaultAttributes::left_out) {
    try {
        attributes_of(xml, defaults);
    } catch (const tool::XmlNotWellFormed& e) {
        return e.what();
    }
    return "(accepted)";
}

std::string utf16(const std::string& ascii, bool little) {
    std::string out;
    // Each character becomes two bytes: "<" gives 3C 00 in little-endian order and 00 3C in
    // big-endian. The braces build a string of exactly two characters, so the zero byte is kept.
    // This holds for ASCII only.
    for (char c : ascii) out += little ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
}

}  // namespace

// The expected readings are ElementTree's (Python 3.11, libexpat 2.5); minidom leaves defaults out.
TEST(LoadXmlDoctype, AttributeDefaultsAsElementTreeReadsThem) {
    // Each document is read twice, once per mode. In the second row the outer r keeps its own d=w,
    // e adds nothing because #IMPLIED has no value, and f arrives as x&y. The inner r gives
    // nothing itself and so receives both d=v and f=x&y.
    struct Case {
        const char* name;
        std::string xml, added, left_out;
    } cases[] = {
        {"one default", R"(<!DOCTYPE r [<!ATTLIST r d CDATA "v">]><r/>)", "r(d=v)", "r()"},
        {"given over default, implied absent, fixed resolved",
         R"(<!DOCTYPE r [<!ATTLIST r d CDATA "v" e CDATA #IMPLIED f CDATA #FIXED "x&amp;y">]><r d="w"><r/></r>)",
         "r(d=w f=x&y) r(d=v f=x&y)", "r(d=w) r()"},
        {"another element's defaults", R"(<!DOCTYPE r [<!ATTLIST c d CDATA "v">]><r><c/><c d="q"/><x><c/></x></r>)",
         "r() c(d=v) c(d=q) x() c(d=v)", "r() c() c(d=q) x() c()"},
        {"the first declaration of an attribute wins",
         R"(<!DOCTYPE r [<!ATTLIST r d CDATA "1"><!ATTLIST r d CDATA "2" e CDATA "3">]><r/>)", "r(d=1 e=3)", "r()"},
        {"after the given ones", R"(<!DOCTYPE r [<!ATTLIST r a CDATA "1">]><r z="0"/>)", "r(z=0 a=1)", "r(z=0)"},
        {"a namespace declared by default", R"(<!DOCTYPE r [<!ATTLIST r xmlns:p CDATA "urn:x">]><r><p:c/></r>)",
         "r(xmlns:p=urn:x) p:c()", "r() p:c()"},
        {"no DOCTYPE", "<r a=\"1\"><c/></r>", "r(a=1) c()", "r(a=1) c()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attributes_of(c.xml, DefaultAttributes::added), c.added);
        EXPECT_EQ(attributes_of(c.xml, DefaultAttributes::left_out), c.left_out);
    }
}

TEST(LoadXmlDoctype, DefaultsThatWouldExpandTheDocumentAreRefused) {
    // An entity of the document's own would reach the tree through a default.
    EXPECT_EQ(refusal(R"(<!DOCTYPE r [<!ENTITY e "zz"><!ATTLIST r d CDATA "&e;">]><r/>)", DefaultAttributes::added),
              "undefined entity");
    // With defaults left out the value never reaches the tree, so its entity does no harm and the
    // same document is accepted.
    EXPECT_EQ(refusal(R"(<!DOCTYPE r [<!ENTITY e "zz"><!ATTLIST r d CDATA "&e;">]><r/>)"), "(accepted)");
    // A long default on many elements: bounded as libexpat's memory is (at least 64 MiB).
    std::string many = "<!DOCTYPE r [<!ATTLIST c d CDATA \"" + std::string(60000, 'v') + "\">]><r>";
    // 2000 elements times 60000 bytes would add 120000000 bytes, about 114 MiB and well past 64
    // MiB, from a text of only some 68 kB.
    for (int i = 0; i < 2000; ++i) many += "<c/>";
    many += "</r>";
    // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
    EXPECT_EQ(refusal(many, DefaultAttributes::added).rfind("attribute defaults beyond ", 0), 0u);
    EXPECT_EQ(refusal(many), "(accepted)");
}

TEST(LoadXmlDoctype, Utf16SurrogatesThatDoNotPairAreMalformed) {
    // Read as little-endian units these are D83D and DE00, a high surrogate followed by its low
    // one. The explicit length is needed because the bytes include a zero.
    const std::string pair_le("\x3d\xd8\x00\xde", 4);  // U+1F600
    const std::string lone_high_le("\x00\xd8", 2), lone_low_le("\x00\xdc", 2);
    // Swapping the bytes of every unit turns a whole little-endian document, surrogates included,
    // into big-endian. The argument is a copy, so the caller's string stays as it was.
    auto be = [](std::string le) {
        for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
        return le;
    };
    const std::string bom_le("\xff\xfe", 2);
    // A high surrogate must be followed directly by a low one. In "high then high then low" the
    // first high meets another high, so the document fails although the last two units form a good
    // pair.
    struct Case {
        const char* name;
        std::string xml;
        bool accepted;
    } cases[] = {
        {"pair", utf16("<r>a", true) + pair_le + utf16("b</r>", true), true},
        {"pair, big-endian", be(utf16("<r>a", true) + pair_le + utf16("b</r>", true)), true},
        {"lone high before a character", utf16("<r>a", true) + lone_high_le + utf16("b</r>", true), false},
        {"lone high with a byte order mark", bom_le + utf16("<r>a", true) + lone_high_le + utf16("b</r>", true), false},
        {"lone high, big-endian", be(utf16("<r>a", true) + lone_high_le + utf16("b</r>", true)), false},
        {"lone high in an attribute", utf16("<r a=\"", true) + lone_high_le + utf16("x\"/>", true), false},
        {"high then high then low", utf16("<r>", true) + lone_high_le + pair_le + utf16("</r>", true), false},
        {"lone low", utf16("<r>a", true) + lone_low_le + utf16("b</r>", true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            pugi::xml_document doc;
            pugi::xml_node root = tool::load_xml(doc, c.xml.data(), c.xml.size(), pugi::parse_default,
                                                 pugi::encoding_auto);
            // The expected text is the same character in UTF-8. The literal is split because a hex
            // escape would otherwise take the letter b as a further digit.
            EXPECT_STREQ(root.child_value(), "a\xf0\x9f\x98\x80"
                                             "b");
        } else {
            EXPECT_EQ(refusal(c.xml), "not well-formed (invalid token)");
        }
    }
}
