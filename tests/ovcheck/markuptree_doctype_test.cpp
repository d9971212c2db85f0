// The repository XML converter against ElementTree: a DOCTYPE's attribute defaults, UTF-16 text
// whose surrogates do not pair, and what the index says of a document's sizes.
#include <gtest/gtest.h>

#include <string>

#include "ovcheck/app_check/repo_check/repo/markuptree.hpp"
#include "ovcheck/app_check/repo_check/repo/mirrorreader.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "support/compress.hpp"
#include "support/httpserver.hpp"
#include "support/sizetexts.hpp"

using namespace ovcheck;
using testsupport::HttpReply;
using testsupport::HttpServer;

namespace {

std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

}  // namespace

// The expected conversions are those of ElementTree's elements (Python 3.11, libexpat 2.5).
TEST(MarkuptreeDoctype, AttributeDefaultsAsElementTreeGivesThem) {
    struct Case {
        const char* name;
        std::string xml;
        bool strip_ns;
        const char* json;
    } cases[] = {
        {"a default", R"(<!DOCTYPE r [<!ATTLIST r d CDATA "v">]><r/>)", true, R"({"r": {"@d": "v"}})"},
        {"given, defaulted, with text", R"(<!DOCTYPE r [<!ATTLIST c d CDATA "v">]><r><c>t</c><c d="q"/></r>)", true,
         R"({"r": {"c": [{"@d": "v", "#text": "t"}, {"@d": "q"}]}})"},
        {"a prefix declared by default",
         R"(<!DOCTYPE r [<!ATTLIST r xmlns:p CDATA "urn:x" p:a CDATA "1">]><r><p:c>x</p:c></r>)", false,
         R"({"r": {"@{urn:x}a": "1", "{urn:x}c": "x"}})"},
        {"the default namespace by default", R"(<!DOCTYPE r [<!ATTLIST r xmlns CDATA "urn:d">]><r><c>x</c></r>)", false,
         R"({"{urn:d}r": {"{urn:d}c": "x"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tool::json_dumps(Markuptree::parse_from_data(c.xml, "@", "#text", c.strip_ns)), c.json);
    }
}

TEST(MarkuptreeDoctype, LoneSurrogateIsMalformed) {
    const std::string bom("\xff\xfe", 2);
    const std::string pair("\x3d\xd8\x00\xde", 4), lone_high("\x00\xd8", 2);
    EXPECT_EQ(tool::json_dumps(Markuptree::parse_from_data(bom + utf16le("<r>a") + pair + utf16le("b</r>"))),
              R"({"r": "a\ud83d\ude00b"})");
    for (const std::string& xml :
         {bom + utf16le("<r>a") + lone_high + utf16le("b</r>"), utf16le("<r>a") + lone_high + utf16le("b</r>")})
        EXPECT_THROW(Markuptree::parse_from_data(xml), XMLParseError);
}

namespace {

// A repository whose index gives the primary's `size` and `open-size` texts as written.
void serve_repository(HttpServer& server, const std::string& primary, const std::string& size,
                      const std::string& open_size) {
    server.on("/r/repodata/repomd.xml",
              HttpReply{200,
                        {},
                        "<repomd xmlns=\"http://linux.duke.edu/metadata/repo\"><data type=\"primary\">"
                        "<location href=\"repodata/p.xml\"/>" +
                            (size.empty() ? "" : "<size>" + size + "</size>") +
                            (open_size.empty() ? "" : "<open-size>" + open_size + "</open-size>") +
                            "</data><data type=\"filelists\"><location href=\"repodata/f.xml\"/></data></repomd>"});
    server.on("/r/repodata/p.xml", HttpReply{200, {}, primary});
    server.on("/r/repodata/f.xml", HttpReply{200, {}, "<filelists/>"});
}

}  // namespace

// The primary's size bounds its download, read as every reader of repository metadata reads it:
// a number below the body's size refuses it; a negative one, or a text int() refuses, gives no
// bound.
TEST(MarkuptreeDoctype, MirrorreaderReadsSizeTextsAsEveryReader) {
    const std::string primary = "<metadata><!-- forty bytes or so of padding --></metadata>";
    HttpServer server;
    for (const auto& row : testsupport::kSizeTexts) {
        SCOPED_TRACE(row.text);
        serve_repository(server, primary, row.text, "");
        const bool refused = row.number && *row.number >= 0 && *row.number < static_cast<long long>(primary.size());
        if (refused)
            EXPECT_THROW(Mirrorreader::fetch(server.url("/r/")), DownloadError);
        else
            EXPECT_NO_THROW(Mirrorreader::fetch(server.url("/r/")));
    }
}

// A small gzip body that inflates far stops at the inflate limit whatever open size the index
// declares, and below the limit at the declared size. Each body is a document that would be read
// whole without the bound.
TEST(MarkuptreeDoctype, MirrorreaderOpenSizeNeverRaisesTheDecodeBound) {
    auto padded = [](size_t n) { return "<metadata>" + std::string(n, ' ') + "</metadata>"; };
    const std::string bomb = testsupport::gzip(padded(80u << 20), 9);
    ASSERT_LT(bomb.size(), 1u << 20);
    HttpServer server;
    for (const char* open_size : {"9223372036854775807", "99999999999999999999", "-1"}) {
        SCOPED_TRACE(open_size);
        serve_repository(server, bomb, "", open_size);
        EXPECT_THROW(Mirrorreader::fetch(server.url("/r/")), XMLParseError);
    }
    const std::string small = padded(5000);
    serve_repository(server, testsupport::gzip(small), "", std::to_string(small.size() - 1));
    EXPECT_THROW(Mirrorreader::fetch(server.url("/r/")), XMLParseError);
    serve_repository(server, testsupport::gzip(small), "", std::to_string(small.size()));
    EXPECT_NO_THROW(Mirrorreader::fetch(server.url("/r/")));
}
