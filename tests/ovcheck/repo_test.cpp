// Repository metadata: XML conversion, package records, the metadata reader and the package
// fetch, on createrepo_c repositories served from 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include "logged.hpp"
#include "ovcheck/app_check/repo_check/repo/markuptree.hpp"
#include "ovcheck/app_check/repo_check/repo/mirrorreader.hpp"
#include "ovcheck/app_check/repo_check/repo/pkgfetch.hpp"
#include "ovcheck/app_check/repo_check/repo/pkgrecord.hpp"
#include "ovcheck/utils/utils.hpp"
#include "support/bombs.hpp"
#include "support/childrun.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/formats/digest.hpp"
#include "tool/fs/dirs.hpp"

using namespace ovcheck;
using testsupport::HttpReply;
using testsupport::HttpServer;
using testsupport::TempDir;

namespace {

// Cases compare the serialised text and not the tree, so the order of keys is checked along with
// the values: the "attributes and text" case wants @b before @a, as in its source.
std::string dumps(const tool::Json& j) { return tool::json_dumps(j); }

// Every file below `dir` answered at `prefix` + its relative path, except those `skip` names.
void serve_dir(HttpServer& server, const std::string& prefix, const std::string& dir,
               const std::function<bool(const std::string&)>& skip = {}) {
    // The lambda is held in a std::function captured by reference because it calls itself. `rel`
    // starts empty and gains a leading slash per level, so "repodata" becomes "/repodata" and then
    // "/repodata/repomd.xml", which can be appended to both `dir` and `prefix` as it is.
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
        for (auto& name : tool::fs::list_dir(dir + rel)) {
            std::string sub = rel + "/" + name;
            // Directories are descended into before `skip` is asked, so a predicate sees file
            // paths only and cannot prune a whole subtree by its directory name.
            if (tool::ospath::isdir(dir + sub)) {
                walk(sub);
            } else if (!skip || !skip(sub)) {
                server.on(prefix + sub, HttpReply{200, {}, tool::read_file(dir + sub)});
            }
        }
    };
    walk("");
}

// A copy of the fixture repository whose primary and filelists are Zstandard-compressed.
std::string zstd_repo(const TempDir& d) {
    std::string repo = testsupport::fixture_repo("ovcheck");
    // The work is done on a copy because other tests serve the same fixture. The target does not
    // exist yet, so cp makes zrepo the repository itself and not a directory holding it.
    run_command({"cp", "-r", repo, d / "zrepo"});
    std::string repomd = tool::read_file(d / "zrepo/repodata/repomd.xml");
    for (auto& name : tool::fs::list_dir(d / "zrepo/repodata")) {
        // Only the end of the name is compared, since the files carry a prefix before
        // "primary.xml.gz" that changes with their content.
        if (!name.ends_with("primary.xml.gz") && !name.ends_with("filelists.xml.gz")) continue;
        std::string gz = d / ("zrepo/repodata/" + name);
        // Cutting the three characters of ".gz" gives the name of the plain document. zstd then
        // writes that name plus ".zst", and --rm takes the plain file away again, so the directory
        // ends up with the Zstandard file alone.
        std::string plain = gz.substr(0, gz.size() - 3);
        testsupport::write_file(plain, decompress(tool::read_file(gz), tool::Compression::gzip));
        run_command({"zstd", "-q", "--rm", "-o", plain + ".zst", plain});
        ::unlink(gz.c_str());
        std::string stem = name.substr(0, name.size() - 3);
        // The entry announces the new file: its checksum and size.
        const std::string zst = tool::read_file(plain + ".zst");
        tool::Hasher h("sha256");
        h.update(zst);
        // From the place where the file name occurs, the search goes back to the opening of its
        // data element and then forward to the closing tag. Both offsets are worked out anew for
        // each file, because replacing one entry can shift the text behind it.
        size_t entry = repomd.rfind("<data ", repomd.find(name));
        size_t end = repomd.find("</data>", entry);
        std::string data = repomd.substr(entry, end - entry);
        // Replaces the text of the first element in the entry that opens with `open`: from behind
        // the ">" that ends its tag up to the next "<". Attributes stay as they are, so the
        // checksum keeps its declared type, which has to be sha256 for the new digest to agree
        // with it.
        auto set = [&data](const std::string& open, const std::string& value) {
            size_t a = data.find('>', data.find(open)) + 1;
            data.replace(a, data.find('<', a) - a, value);
        };
        set("<checksum ", h.hex_digest());
        set("<size>", std::to_string(zst.size()));
        // The name inside the entry changes as well, from "x-primary.xml.gz" to
        // "x-primary.xml.zst", so that the location leads to the new file. `data` ends before the
        // closing tag, and so does the range it replaces.
        repomd.replace(entry, end - entry, tool::py_replace(data, name, stem + ".zst"));
    }
    // Written once after the loop, when the entries of both files have been rewritten in memory.
    testsupport::write_file(d / "zrepo/repodata/repomd.xml", repomd);
    return d / "zrepo";
}

using ovchecktest::logged;

}  // namespace

TEST(Markuptree, ConversionShapes) {
    // The rows pin the mapping rule by rule. A bare element turns into {}, one with text alone
    // into a string, and attributes or children make it an object. Text beside attributes goes
    // under #text, while text beside children is dropped: "before" and "after" in "mixed content"
    // leave no trace. A second child of the same name turns the value into a list at the place of
    // the first.
    struct Case {
        const char* name;
        std::string xml;
        const char* expected;
    } cases[] = {
        {"empty root", "<r/>", R"({"r": {}})"},
        {"text root", "<r>  hello \n</r>", R"({"r": "hello"})"},
        {"attributes and text", R"(<r b="2" a="1"> t </r>)", R"({"r": {"@b": "2", "@a": "1", "#text": "t"}})"},
        {"one attribute", R"(<r a="1"/>)", R"({"r": {"@a": "1"}})"},
        {"blank child", "<r><c>  </c></r>", R"({"r": {"c": {}}})"},
        {"mixed content", "<r>before<c>x</c>after</r>", R"({"r": {"c": "x"}})"},
        {"repeated child", "<r><a>1</a><b/><a>2</a><a>3</a></r>", R"({"r": {"a": ["1", "2", "3"], "b": {}}})"},
        {"text across comments", "<r>a <!-- note --> b</r>", R"({"r": "a  b"})"},
        {"blank text between comments", "<r>a<!--x-->  <!--y-->b<c/>tail</r>", R"({"r": {"c": {}}})"},
        {"blanks kept inside", "<r>x<!--x-->  <!--y-->y</r>", R"({"r": "x  y"})"},
        {"cdata and entities", "<r><![CDATA[<x>]]> &amp; &#x4e2d;</r>", R"({"r": "<x> & \u4e2d"})"},
        {"namespaces stripped", R"(<m xmlns="urn:a" xmlns:o="urn:o"><o:p>1</o:p><p o:k="v">2</p></m>)",
         R"({"m": {"p": ["1", {"@k": "v", "#text": "2"}]}})"},
        {"equal attribute names", R"(<r xmlns:o="urn:o" o:k="1" k="2"/>)", R"({"r": {"@k": "2"}})"},
        {"unicode blanks trimmed", "<r>\xe3\x80\x80x\xc2\xa0</r>", R"({"r": "x"})"},
    };
    for (auto& c : cases) EXPECT_EQ(dumps(Markuptree::parse_from_data(c.xml)), c.expected) << c.name;

    // With stripping off, names keep their {uri} part, and the attribute prefix stands before the
    // brace: "@{urn:o}k".
    EXPECT_EQ(dumps(Markuptree::parse_from_data(R"(<m xmlns="urn:a" xmlns:o="urn:o"><o:p o:k="v"/></m>)", "@", "#text",
                                                false)),
              R"({"{urn:a}m": {"{urn:o}p": {"@{urn:o}k": "v"}}})");
    // An empty attribute prefix lets an attribute and a child claim the same key. They are merged
    // like repeated children, with the attribute first, hence "a": ["1", "2"].
    EXPECT_EQ(dumps(Markuptree::parse_from_data(R"(<r a="1"><a>2</a><b x="y">t</b></r>)", "", "_t")),
              R"({"r": {"a": ["1", "2"], "b": {"x": "y", "_t": "t"}}})");
    Markuptree keep(false);
    EXPECT_EQ(keep._handle_namespace("{urn:a}x"), "{urn:a}x");
    Markuptree strip;
    EXPECT_EQ(strip._handle_namespace("{urn:a}x"), "x");
    // Without a closing brace there is no namespace to cut, so the name comes back unchanged.
    EXPECT_EQ(strip._handle_namespace("{nobrace"), "{nobrace");
    // A null element converts to JSON null and is not an error.
    EXPECT_EQ(strip.xml_to_dict(nullptr), nullptr);
}

TEST(Markuptree, WideDocumentsConvertInLinearTime) {
    // The yardstick: 160,000 children of one name, one key holding a list, the same cost on any
    // code. Distinct attributes or children cost a scan of the mapping each when keys are searched
    // in order, and text cut by comments a copy of all before it per piece: many times as much.
    constexpr int n = 160000, n_pieces = 640000;
    // Four documents are built side by side. For i = 7 the loop adds <c>7</c>, a7="7" and
    // <c7>7</c7>, so they share the count and the values and differ only in where the names vary.
    std::string one_name = "<repomd>", attributes = "<repomd", children = "<repomd>", pieces = "<r>";
    for (int i = 0; i < n; ++i) {
        const std::string v = std::to_string(i);
        one_name += "<c>" + v + "</c>";
        attributes += " a" + v + "=\"" + v + "\"";
        children += "<c" + v + ">" + v + "</c" + v + ">";
    }
    // The empty comment ends a run of text, so the parser meets 640,000 pieces of eight characters
    // which the conversion has to join into one string of 5,120,000.
    for (int i = 0; i < n_pieces; ++i) pieces += "xxxxxxxx<!---->";
    one_name += "</repomd>";
    attributes += "/>";
    children += "</repomd>";
    pieces += "</r>";
    // The result goes out through a reference so that the duration is the return value. The checks
    // on the document run later and are not part of the measured time.
    auto timed = [](const std::string& xml, tool::Json& out) {
        const auto start = std::chrono::steady_clock::now();
        out = Markuptree::parse_from_data(xml);
        return std::chrono::steady_clock::now() - start;
    };
    tool::Json listed;
    const auto yardstick = timed(one_name, listed);
    // Asserted before the yardstick is used: a conversion that lost children would be quick and
    // make the limit below meaningless.
    ASSERT_EQ(listed.at("repomd").at("c").size(), static_cast<size_t>(n));
    struct Case {
        const char* name;
        // A reference avoids copying documents of several megabytes. The strings are locals of the
        // test and outlive the array.
        const std::string& xml;
        std::function<void(const tool::Json&)> check;
    } cases[] = {
        {"attributes", attributes,
         [](const tool::Json& j) {
             const auto& r = j.at("repomd");
             ASSERT_EQ(r.size(), static_cast<size_t>(n));
             // The count shows that no key was lost, and the first key shows that source order
             // survives. A sorted mapping would also start with @a0, so the order itself is left
             // to ConversionShapes.
             EXPECT_EQ(r.begin().key(), "@a0");
             EXPECT_EQ(r.at("@a" + std::to_string(n - 1)), std::to_string(n - 1));
         }},
        {"distinct children", children,
         [](const tool::Json& j) {
             const auto& r = j.at("repomd");
             ASSERT_EQ(r.size(), static_cast<size_t>(n));
             EXPECT_EQ(r.begin().key(), "c0");
             EXPECT_EQ(r.at("c" + std::to_string(n - 1)), std::to_string(n - 1));
         }},
        {"text cut by comments", pieces,
         [](const tool::Json& j) { EXPECT_EQ(j.at("r"), std::string(8 * n_pieces, 'x')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool::Json j;
        // The limit scales with the machine: a yardstick of 0.3 s allows 5 s. The fixed two
        // seconds keep scheduling noise from failing the test where the yardstick is very short,
        // while quadratic cost at these sizes still goes far beyond it.
        EXPECT_LT(timed(c.xml, j), 10 * yardstick + std::chrono::seconds(2));
        c.check(j);
    }
}

TEST(Markuptree, FailuresAndNoEntityExpansion) {
    // An unclosed root, a mismatched end tag, an empty document, an unclosed child and text
    // without a root: each has to raise the parse error, not yield an empty or partial object.
    for (std::string bad : {"<r>", "<a></b>", "", "<r><a></r>", "text only"}) {
        testsupport::expect_error<XMLParseError>([&] { Markuptree::parse_from_data(bad); }, "解析xml失败", bad);
    }
    TempDir d("ovxml");
    testsupport::write_file(d / "secret", "SECRET");
    // A DTD's external entity is never read.
    std::string xxe = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + d / "secret" + "\">]><r>&x;</r>";
    // Both outcomes pass. The parser may refuse the document or accept it with the entity left
    // out; what counts is that the content of the file does not appear in the result.
    try {
        auto j = Markuptree::parse_from_data(xxe);
        EXPECT_EQ(dumps(j).find("SECRET"), std::string::npos);
    } catch (const XMLParseError&) {
    }
    testsupport::write_file(d / "doc.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><a>1</a></r>");
    EXPECT_EQ(dumps(Markuptree::parse_from_file(d / "doc.xml")), R"({"r": {"a": "1"}})");
    testsupport::write_file(d / "bad.xml", "<r>");
    EXPECT_THROW(Markuptree::parse_from_file(d / "bad.xml"), XMLParseError);
    // A file that cannot be opened raises the system error and not the parse error, so callers can
    // tell a missing file from a damaged one.
    EXPECT_THROW(Markuptree::parse_from_file(d / "missing.xml"), tool::OSError);
}

TEST(Markuptree, BodiesByTheirFirstBytes) {
    TempDir d("ovxml");
    // The byte e9 is "é" in ISO-8859-1 but is not valid UTF-8 when "<" follows. The document
    // therefore converts only where its own encoding declaration is followed.
    std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xe9</r>";
    testsupport::write_file(d / "latin.xml", latin);
    std::string gz = run_command({"gzip", "-n", "-c", d / "latin.xml"});  // flags byte 0
    std::string gz_named = run_command({"gzip", "-c", d / "latin.xml"});  // flags byte 08
    std::string zst = run_command({"zstd", "-q", "-c", d / "latin.xml"});
    HttpServer server;
    // The URL ends in .gz but the body is plain XML. It has to parse, because the content decides
    // about decompression and not the name.
    server.on("/plain.gz", HttpReply{200, {}, "<r><a>1</a></r>"});
    server.on("/latin.xml", HttpReply{200, {}, latin});
    server.on("/latin.gz", HttpReply{200, {}, gz});
    server.on("/named.gz", HttpReply{200, {}, gz_named});
    server.on("/latin.zst", HttpReply{200, {}, zst});
    // Both cut bodies keep their beginning, so they are still recognised as compressed and fail
    // during decompression, before the XML parser could judge them.
    server.on("/cut.gz", HttpReply{200, {}, gz.substr(0, gz.size() / 2)});
    server.on("/cut.zst", HttpReply{200, {}, zst.substr(0, zst.size() - 6)});
    server.on("/bad.xml", HttpReply{200, {}, "<r><a></r>"});

    EXPECT_EQ(dumps(Markuptree::parse_from_url(server.url("/plain.gz"))), R"({"r": {"a": "1"}})");
    // The compressed forms of the Latin-1 document convert, while the same bytes sent uncompressed
    // are among the refused paths below.
    EXPECT_EQ(dumps(Markuptree::parse_from_url(server.url("/latin.gz"))), R"({"r": "caf\u00e9"})");
    EXPECT_EQ(dumps(Markuptree::parse_from_url(server.url("/latin.zst"))), R"({"r": "caf\u00e9"})");
    // The second path differs from /latin.gz in its gzip header only: without -n the file name is
    // stored and the flags byte is 08. Such a body is not taken for gzip and reaches the XML
    // parser as it stands.
    for (std::string path : {"/latin.xml", "/named.gz", "/bad.xml"}) {
        testsupport::expect_error<XMLParseError>([&] { Markuptree::parse_from_url(server.url(path)); },
                                                 [&](const XMLParseError& e) {
                                                     EXPECT_TRUE(std::string(e.what()).starts_with("解析xml失败 "))
                                                         << e.what();
                                                     // A message longer than the fixed prefix proves that
                                                     // the reason was appended to it.
                                                     EXPECT_GT(std::string(e.what()).size(),
                                                               std::string("解析xml失败 ").size());
                                                 },
                                                 path);
    }
    // Three kinds of failure stay apart for callers: a broken compressed stream, a document that
    // does not parse and a URL that could not be fetched.
    EXPECT_THROW(Markuptree::parse_from_url(server.url("/cut.gz")), tool::DecompressFailure);
    EXPECT_THROW(Markuptree::parse_from_url(server.url("/cut.zst")), tool::DecompressFailure);
    EXPECT_THROW(Markuptree::parse_from_url(server.url("/missing.xml")), DownloadError);
}

TEST(Markuptree, ChildByChildEqualsTheWholeConversion) {
    HttpServer server;
    // Two packages are in the default namespace and one under the r prefix, with an unrelated
    // element between them. Once namespaces are stripped all three share one key, so both ways of
    // reading have to deliver three values in source order.
    std::string many = R"(<m xmlns="urn:c" xmlns:r="urn:r" n="2"><package a="1"><r:x>1</r:x></package>
        <other/><r:package><y/></r:package><package>t</package></m>)";
    server.on("/many.xml", HttpReply{200, {}, many});
    server.on("/one.xml", HttpReply{200, {}, "<m><package><n>only</n></package></m>"});
    server.on("/none.xml", HttpReply{200, {}, "<m n=\"0\"/>"});
    server.on("/bad.xml", HttpReply{200, {}, "<m><package></m>"});
    // Gathers what the callback receives into an array, so that it can be compared with the list
    // the whole conversion stores under "package".
    auto pieces = [&](const std::string& path) {
        tool::Json got = tool::Json::array();
        Markuptree::each_child_from_url(server.url(path), "m", "package",
                                        [&](const tool::Json& p) { got.push_back(p); });
        return got;
    };
    EXPECT_EQ(pieces("/many.xml"), Markuptree::parse_from_url(server.url("/many.xml"))["m"]["package"]);
    // The whole conversion would hold a lone child as a bare object. The callback runs once for
    // it, so the collected array has one element and callers need no special case.
    EXPECT_EQ(dumps(pieces("/one.xml")), R"([{"n": "only"}])");
    // A root without matching children means the callback is not run, and no error is raised.
    EXPECT_EQ(pieces("/none.xml"), tool::Json::array());
    EXPECT_THROW(pieces("/bad.xml"), XMLParseError);
    // The root of the document is "m". Asking for "metadata" is reported as a missing key instead
    // of passing for a document with no packages.
    EXPECT_THROW(Markuptree::each_child_from_url(server.url("/one.xml"), "metadata", "package",
                                                 [](const tool::Json&) {}),
                 tool::KeyError);
}

TEST(Markuptree, RefusesDocumentsThatAreNotWellFormed) {
    std::string deep;
    // 1001 levels is one more than the limit of 1000 that the expected message names.
    for (int i = 0; i < 1001; ++i) deep += "<d>";
    for (int i = 0; i < 1001; ++i) deep += "</d>";
    struct Case {
        const char* name;
        std::string xml;
        const char* description;
    } cases[] = {
        {"content after the root", "<repomd><data/></repomd><extra/>", "junk after document element"},
        {"duplicate attribute", R"(<repomd><data type="primary" type="x"/></repomd>)", "duplicate attribute"},
        {"one attribute by two prefixes", R"(<r xmlns:a="urn:u" xmlns:b="urn:u" a:k="1" b:k="2"/>)",
         "duplicate attribute: {urn:u}k"},
        {"unclosed element", "<repomd><data>", "no element found"},
        {"undefined entity", "<repomd>&nbsp;</repomd>", "undefined entity"},
        {"nested too deep", deep, "elements nested deeper than 1000 levels"},
    };
    HttpServer server;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text handed over directly is checked for the general message only. The URL form below
        // has to add the parser's reason as well.
        testsupport::expect_error<XMLParseError>([&] { Markuptree::parse_from_data(c.xml); }, "解析xml失败",
                                                 "accepted");
        // The same path is registered again in every round, so the test relies on the newest reply
        // taking the place of the earlier one.
        server.on("/doc.xml", HttpReply{200, {}, c.xml});
        testsupport::expect_error<XMLParseError>(
            [&] { Markuptree::parse_from_url(server.url("/doc.xml")); },
            [&](const XMLParseError& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with(std::string("解析xml失败 ") + c.description)) << e.what();
            },
            "accepted");
        // Two of the documents have the root r or d instead of "repomd". They too have to end in
        // the parse error and not in the KeyError for a wrong root.
        EXPECT_THROW(Markuptree::each_child_from_url(server.url("/doc.xml"), "repomd", "data",
                                                     [](const tool::Json&) {}),
                     XMLParseError);
    }
}

TEST(Markuptree, HostileDocumentsEndInTheirErrorWithLittleMemory) {
    // The server lives in the child, which must be the only thread when it forks.
    auto run = testsupport::run_in_child([] {
        HttpServer server;
        // About 140 KB nested 20,000 deep: a recursive conversion overflows its stack.
        std::string deep = "<repomd>";
        // The nesting is twenty times the permitted depth, so the reader has to give up on the way
        // down, long before the first end tag.
        for (int i = 0; i < 20000; ++i) deep += "<data>";
        for (int i = 0; i < 20000; ++i) deep += "</data>";
        server.on("/deep.xml", HttpReply{200, {}, deep + "</repomd>"});
        // 10,000 prefixes declared at the root, 900 levels below: one copy of the prefixes per
        // level would take gigabytes.
        std::string wide = "<repomd";
        for (int i = 0; i < 10000; ++i)
            wide += " xmlns:p" + std::to_string(i) + "=\"urn:example:ns:" + std::to_string(i) + "\"";
        // The outer element uses the last prefix declared and the inner ones an early one, so
        // lookups have to work across the whole set. With the root, this element and 900 below it
        // the depth is 902, under the limit, and the document has to be accepted.
        wide += "><p9999:data>";
        for (int i = 0; i < 900; ++i) wide += "<p5:x>";
        wide += "t";
        for (int i = 0; i < 900; ++i) wide += "</p5:x>";
        server.on("/wide.xml", HttpReply{200, {}, wide + "</p9999:data></repomd>"});
        // 100 MiB behind a few hundred KB of gzip or a few KB of Zstandard.
        server.on("/bomb.gz", HttpReply{200, {}, testsupport::deflated_fill(100 << 20, 31)});
        // 100 << 20 is 104,857,600 bytes, above the 67,108,864 that the expected message gives as
        // the limit for decompressed data.
        server.on("/bomb.zst", HttpReply{200, {}, testsupport::zstd_fill_frame(100 << 20)});

        bool ok = true;
        // A gtest failure recorded in the child would not reach the parent process. Failures are
        // therefore printed to stderr and gathered in `ok`, and the parent learns the verdict from
        // the exit status.
        auto expect = [&ok](bool what, const char* name) {
            if (!what) std::fprintf(stderr, "failed: %s\n", name);
            ok = ok && what;
        };
        try {
            Markuptree::parse_from_url(server.url("/deep.xml"));
            expect(false, "deep accepted");
        } catch (const XMLParseError& e) {
            // The message itself serves as the name of the check, so a mismatch prints the text
            // that was received.
            expect(std::string(e.what()) == "解析xml失败 elements nested deeper than 1000 levels", e.what());
        }
        tool::Json wide_doc = Markuptree::parse_from_url(server.url("/wide.xml"));
        // `x` points into `wide_doc` and is moved down one level per step. It is const, so the
        // subscript cannot create a missing key on the way; after 900 steps it must stand on the
        // innermost text.
        const tool::Json* x = &wide_doc["repomd"]["data"];
        for (int i = 0; i < 900; ++i) x = &(*x)["x"];
        expect(*x == "t", "wide converted");
        // The document holds a single data element, so the callback must run once, however deep
        // the content below it is.
        int pieces = 0;
        Markuptree::each_child_from_url(server.url("/wide.xml"), "repomd", "data",
                                        [&](const tool::Json&) { ++pieces; });
        expect(pieces == 1, "wide piece by piece");
        for (const char* bomb : {"/bomb.gz", "/bomb.zst"}) {
            try {
                Markuptree::parse_from_url(server.url(bomb));
                expect(false, bomb);
            } catch (const XMLParseError& e) {
                expect(std::string(e.what()) == "解析xml失败 decompressed data exceeds 67108864 bytes", e.what());
            }
        }
        return ok;
    });
    // Both conditions are needed: a child killed by a signal, as on stack overflow, has not exited
    // and so has no meaningful code.
    EXPECT_TRUE(run.exited && run.code == 0) << run.code << " signal " << run.signal;
    // The peak covers the whole child, the server and its prepared bodies included. A copy of the
    // prefixes per level would break this bound even if the converted result were right.
    EXPECT_LT(run.peak_rss_kib, testsupport::kGibInKib);
}

TEST(Pkgrecord, RecordsIndexesAndMatches) {
    Pkgrecord r("bash", "0", "5.1", "2", "aarch64");
    // The name is built as name-version-release.arch. The epoch is not part of it, so packages
    // that differ only in epoch share one name.
    EXPECT_EQ(r.rpm_name, "bash-5.1-2.aarch64.rpm");
    EXPECT_EQ(r.str(), "Pkgrecord<[]>");
    EXPECT_TRUE(r.filenames().empty());
    EXPECT_FALSE(r.has_file({"bash"}));
    r.add_filelists("/usr/bin/bash");
    EXPECT_EQ(r.str(), "Pkgrecord<[FileLists</usr/bin/bash>]>");  // indexed on the next read
    // The call above found no files and returned an empty index, which did not count as built.
    // This one builds it from the first path, and from here on it is kept.
    EXPECT_EQ(r.filenames().size(), 1u);
    r.add_filelists("/usr/lib64/libz.so.1");
    EXPECT_EQ(r.str(), "Pkgrecord<[FileLists</usr/bin/bash>, FileLists</usr/lib64/libz.so.1>]>");
    // The second path shows in str() but not in the index. All paths of a record have to be added
    // before the first lookup, or later ones will not be found by name.
    EXPECT_EQ(r.filenames().count("libz.so.1"), 0u);  // built once while non-empty

    Pkgrecord z("zlib", "1", "2.0", "3", "x86_64");
    z.add_filelists("/usr/lib64/libz.so.1");
    z.add_filelists("/opt/z/lib/libz.so.1");
    // Two paths end in the same base name and so share one key. The later path takes it, which is
    // why /opt/z/lib is the one reported as used below.
    EXPECT_EQ(z.filenames().size(), 1u);
    // The same name asked for twice gives one used entry, and asking again in a second call does
    // not add another.
    EXPECT_TRUE(z.has_file({"libz.so.1", "libz.so.1"}));
    ASSERT_EQ(z.used_filelists.size(), 1u);
    EXPECT_EQ(z.used_filelists[0]->file, "/opt/z/lib/libz.so.1");
    EXPECT_TRUE(z.has_file({"libz.so.1"}));
    EXPECT_EQ(z.used_filelists.size(), 1u);
    // Lookups go by base name, so a full path does not match even if the record holds exactly that
    // path.
    EXPECT_FALSE(z.has_file({"/usr/lib64/libz.so.1"}));
    EXPECT_FALSE(z.has_file({}));

    z.add_provides(tool::Json::array());
    EXPECT_TRUE(z.provides.empty());
    // A single object is taken as a list of one, the shape the XML conversion gives to a lone
    // entry. Attributes that are absent leave their fields unset.
    z.add_provides(tool::Json{{"@name", "libz.so.1()(64bit)"}});
    ASSERT_EQ(z.provides.size(), 1u);
    EXPECT_FALSE(z.provides[0].flags);
    EXPECT_FALSE(z.provides[0].version);
    z.add_requires(tool::Json::parse(
        R"([{"@name": "a"}, {"@name": "b", "@ver": "1.0", "@rel": "3", "@flags": "GE"}, {"@name": "c"}])"));
    ASSERT_EQ(z.requires_.size(), 3u);
    EXPECT_EQ(z.requires_[1].version, "1.0");
    EXPECT_EQ(z.requires_[1].release, "3");
    EXPECT_EQ(z.requires_[2].name, "c");
    // Entries are added one at a time, without rollback: "d" is already stored when the bare
    // string raises the error, which makes four.
    EXPECT_THROW(z.add_requires(tool::Json::parse(R"([{"@name": "d"}, "bare"])")), tool::TypeError);
    EXPECT_EQ(z.requires_.size(), 4u);

    z._srpm = "a/b/zlib-2.0-3.src.rpm";
    // Only the last path component of the stored source package is returned.
    EXPECT_EQ(z.srpm(), "zlib-2.0-3.src.rpm");
    EXPECT_EQ(FileLists("/usr/lib64/libc.so.6").filename(), "libc.so.6");
    // Trailing slashes are dropped before the last component is taken, so a directory path yields
    // its own name and "/" yields an empty one.
    EXPECT_EQ(FileLists("/usr/share/doc/").filename(), "doc");
    EXPECT_EQ(FileLists("/").filename(), "");
}

TEST(Mirrorreader, FixtureRepositoryGzipAndZstd) {
    TempDir d("ovrepo");
    HttpServer server;
    serve_dir(server, "/gz", testsupport::fixture_repo("ovcheck"));
    serve_dir(server, "/zst", zstd_repo(d));
    std::vector<std::string> messages;
    RpmDict gz;
    messages = logged([&] { gz = Mirrorreader::fetch(server.url("/gz/")); });
    // The order of messages is part of the expectation. The index is read twice, once on the way
    // to primary.xml and once on the way to filelists.xml, hence the repeated repomd.xml lines.
    EXPECT_EQ(messages, (std::vector<std::string>{"INFO 开始解析repodata仓库", "INFO 开始解析primary.xml",
                                                  "INFO 开始解析repomd.xml", "INFO repomd.xml解析完成",
                                                  "INFO primary.xml解析完成", "INFO 开始解析filelists.xml",
                                                  "INFO 开始解析repomd.xml", "INFO repomd.xml解析完成",
                                                  "INFO filelists.xml解析完成", "INFO repodata仓库解析完成"}));
    RpmDict zst = Mirrorreader::fetch(server.url("/zst/"));
    // Both dictionaries go through the same checks, so the compression of the metadata must not
    // show in any of the values compared here.
    for (RpmDict* dict : {&gz, &zst}) {
        std::vector<std::string> names;
        for (auto& [key, rec] : dict->items()) names.push_back(key);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"ovc-app-1.0-1.x86_64.rpm", "ovc-app-devel-1.0-1.x86_64.rpm",
                                                   "ovc-reloc-2.0-3.x86_64.rpm"}));
        auto app = dict->find("ovc-app-1.0-1.x86_64.rpm");
        ASSERT_TRUE(app);
        EXPECT_EQ(app->epoch, "0");
        EXPECT_EQ(app->srpm(), "ovc-app-1.0-1.src.rpm");
        EXPECT_TRUE(app->package_url.ends_with("/ovc-app-1.0-1.x86_64.rpm"));
        std::vector<std::string> files;
        for (auto& f : app->filelists) files.push_back(f->file);
        // The directory /usr/share/ovc is left out.
        EXPECT_EQ(files, (std::vector<std::string>{"/usr/bin/ovdemo", "/usr/lib64/libovdemo.so",
                                                   "/usr/lib64/libovdemo.so.1", "/usr/share/ovc/ovdemo.jar"}));
        // The package may provide other capabilities as well, so one match is enough.
        EXPECT_TRUE(std::any_of(app->provides.begin(), app->provides.end(),
                                [](const Capability& c) { return c.name == "libovdemo.so.1()(64bit)"; }));
    }
    // Without the trailing "/" the last segment is replaced.
    HttpServer parent;
    serve_dir(parent, "", testsupport::fixture_repo("ovcheck"));
    // "repodata/..." is resolved against /sub as a relative reference, which leads to /repodata/
    // at the root where this server holds the fixture.
    EXPECT_EQ(Mirrorreader::fetch(parent.url("/sub")).size(), 3u);
    Mirrorreader reader(parent.url("/"));
    // Leaving out the type, or asking for one the index does not list, gives an empty result and
    // no exception.
    EXPECT_FALSE(reader.fetch_url_from_repomd());
    EXPECT_FALSE(reader.fetch_url_from_repomd("no-such-type"));
    EXPECT_THROW(Mirrorreader::fetch(server.url("/none/")), DownloadError);
}

TEST(Mirrorreader, HandWrittenMetadataShapes) {
    HttpServer server;
    // Takes the two entries as separate arguments, so that each repository below can choose their
    // order or leave one out.
    auto repomd = [](const std::string& first, const std::string& second) {
        return "<repomd xmlns=\"http://linux.duke.edu/metadata/repo\"><revision>1</revision>" + first + second +
               "</repomd>";
    };
    std::string filelists_data = R"(<data type="filelists"><location href="repodata/f.xml"/></data>)";
    std::string primary_data = R"(<data type="primary"><location href="repodata/p.xml"/></data>)";
    std::string other_primary = R"(<data type="primary"><location href="repodata/never.xml"/></data>)";
    // The filelists entry comes first and there are two primaries. Entries are therefore found by
    // type and not by position, and the first of a type is used: never.xml is not served, so
    // following it would end the fetch.
    server.on("/r/repodata/repomd.xml", HttpReply{200, {}, repomd(filelists_data, primary_data + other_primary)});
    // Both zlib records yield the same package name but differ in location. The second has an
    // empty source package and no provides, which makes it visible whether it replaces the first
    // or is merged with it.
    server.on(
        "/r/repodata/p.xml",
        HttpReply{
            200,
            {},
            R"X(<metadata xmlns="http://linux.duke.edu/metadata/common" xmlns:rpm="http://linux.duke.edu/metadata/rpm">
      <package type="rpm"><name>zlib</name><arch>x86_64</arch><version epoch="1" ver="2.0" rel="3"/>
        <location href="Packages/zlib-2.0-3.x86_64.rpm"/>
        <format><rpm:sourcerpm>zlib-2.0-3.src.rpm</rpm:sourcerpm><rpm:provides><rpm:entry name="libz.so.1()(64bit)"/></rpm:provides></format></package>
      <package type="rpm"><name>zlib</name><arch>x86_64</arch><version epoch="1" ver="2.0" rel="3"/>
        <location href="Packages/later/zlib-2.0-3.x86_64.rpm"/><format><rpm:sourcerpm/></format></package>
      <package type="rpm"><name>a</name><arch>noarch</arch><version epoch="0" ver="1" rel="1"/>
        <location href="a-1-1.noarch.rpm"/><format><rpm:sourcerpm>a.src.rpm</rpm:sourcerpm></format></package>
    </metadata>)X"});
    // Entries of type "dir" are left out while "ghost" files stay. The package "nofiles" is
    // missing from the primary but does no harm, because it has no files to assign.
    server.on("/r/repodata/f.xml", HttpReply{200, {}, R"(<filelists xmlns="http://linux.duke.edu/metadata/filelists">
      <package pkgid="x" name="zlib" arch="x86_64"><version epoch="1" ver="2.0" rel="3"/>
        <file>/usr/bin/a</file><file type="dir">/usr/share/a</file><file type="ghost">/var/log/a</file></package>
      <package pkgid="y" name="zlib" arch="x86_64"><version epoch="1" ver="2.0" rel="3"/><file type="dir">/only/dir</file></package>
      <package pkgid="z" name="a" arch="noarch"><version epoch="0" ver="1" rel="1"/><file type="ghost">/single/ghost</file></package>
      <package pkgid="w" name="nofiles" arch="noarch"><version epoch="0" ver="1" rel="1"/></package>
    </filelists>)"});
    RpmDict dict = Mirrorreader::fetch(server.url("/r/"));
    ASSERT_EQ(dict.size(), 2u);
    // Replacing the record keeps the key at its first position, so zlib still comes before "a".
    EXPECT_EQ(dict.items()[0].first, "zlib-2.0-3.x86_64.rpm");
    auto zlib = dict.items()[0].second;
    EXPECT_EQ(zlib->epoch, "1");
    EXPECT_EQ(zlib->package_url, server.url("/r/Packages/later/zlib-2.0-3.x86_64.rpm"));  // the later record
    // Empty provides show that the later record took over whole: the capability of the first is
    // not carried along.
    EXPECT_TRUE(zlib->provides.empty());
    EXPECT_EQ(zlib->_srpm, "");
    // The files attach to the surviving record by package name. The second zlib entry, with only a
    // directory in it, neither adds to them nor clears them.
    EXPECT_EQ(zlib->str(), "Pkgrecord<[FileLists</usr/bin/a>, FileLists</var/log/a>]>");
    EXPECT_EQ(dict.items()[1].second->str(), "Pkgrecord<[FileLists</single/ghost>]>");

    // A lone package element is a list of one.
    server.on("/t/repodata/repomd.xml", HttpReply{200, {}, repomd(primary_data, filelists_data)});
    server.on("/t/repodata/p.xml", HttpReply{200, {}, R"X(<metadata><package><name>one</name><arch>noarch</arch>
      <version epoch="0" ver="1" rel="1"/><location href="one-1-1.noarch.rpm"/><format><sourcerpm>one.src.rpm</sourcerpm>
      <provides><entry name="one"/></provides></format></package></metadata>)X"});
    // The version here has no epoch. That does not matter, because files are matched to packages
    // by name, version, release and architecture.
    server.on(
        "/t/repodata/f.xml",
        HttpReply{
            200,
            {},
            R"(<filelists><package name="one" arch="noarch"><version ver="1" rel="1"/><file>/one</file></package></filelists>)"});
    RpmDict lone = Mirrorreader::fetch(server.url("/t/"));
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone.items()[0].second->str(), "Pkgrecord<[FileLists</one>]>");
    EXPECT_EQ(lone.items()[0].second->provides.size(), 1u);

    // Files of a package the primary does not list end the fetch.
    server.on("/s/repodata/repomd.xml", HttpReply{200, {}, repomd(primary_data, filelists_data)});
    // The root is present but lists no package, so any file named in filelists has no record to go
    // to.
    server.on("/s/repodata/p.xml", HttpReply{200, {}, "<metadata packages=\"0\"/>"});
    server.on(
        "/s/repodata/f.xml",
        HttpReply{
            200,
            {},
            R"(<filelists><package name="x" arch="a"><version ver="1" rel="1"/><file>/x</file></package></filelists>)"});
    EXPECT_THROW(Mirrorreader::fetch(server.url("/s/")), tool::KeyError);

    // Metadata that is not well-formed, or lacks a document, ends the fetch with a check error.
    server.on("/junk/repodata/repomd.xml", HttpReply{200, {}, repomd(primary_data, filelists_data) + "<extra/>"});
    server.on("/junk/repodata/p.xml", HttpReply{200, {}, "<metadata/>"});
    server.on("/junk/repodata/f.xml", HttpReply{200, {}, "<filelists/>"});
    EXPECT_THROW(Mirrorreader::fetch(server.url("/junk/")), XMLParseError);
    server.on("/twice/repodata/repomd.xml",
              HttpReply{200,
                        {},
                        repomd(R"(<data type="primary" type="x"><location href="repodata/p.xml"/></data>)",
                               filelists_data)});
    EXPECT_THROW(Mirrorreader::fetch(server.url("/twice/")), XMLParseError);
    // /nop/ names no primary. /nof/ names one, and it is served so that the fetch gets past it and
    // fails at the missing filelists entry.
    server.on("/nop/repodata/repomd.xml", HttpReply{200, {}, repomd(filelists_data, "")});
    server.on("/nof/repodata/repomd.xml", HttpReply{200, {}, repomd(primary_data, "")});
    server.on("/nof/repodata/p.xml", HttpReply{200, {}, "<metadata/>"});
    for (const char* repo : {"/nop/", "/nof/"}) {
        // No address was found in the index, so the message has None where the URL would stand.
        testsupport::expect_error<DownloadError>([&] { Mirrorreader::fetch(server.url(repo)); }, "获取None网络数据失败",
                                                 repo);
    }
}

class PkgfetchTest : public ::testing::Test {
protected:
    // Keys are returned in stored order and deliberately not sorted, so the tests using them also
    // pin the order of the result.
    static std::vector<std::string> keys(const RpmDict& d) {
        std::vector<std::string> k;
        for (auto& [key, rec] : d.items()) k.push_back(key);
        return k;
    }
    // Requests for metadata are filtered out, which leaves the packages that were actually asked
    // for.
    std::vector<std::string> rpm_requests(const HttpServer& s) {
        std::vector<std::string> out;
        for (auto& r : s.requests())
            if (r.target.ends_with(".rpm")) out.push_back(r.target);
        return out;
    }
};

TEST_F(PkgfetchTest, FetchesUnpacksAndResolvesTheNeededLibraries) {
    HttpServer server;
    serve_dir(server, "/r1", testsupport::fixture_repo("ovcheck"));
    TempDir temp("ovfetch");
    RpmDict got = Pkgfetch::async_run(tool::Json::array({server.url("/r1/")}), {"libovdemo.so.1"}, temp.path());
    // The development package holds the name too but is never kept.
    EXPECT_EQ(keys(got), (std::vector<std::string>{"ovc-app-1.0-1.x86_64.rpm"}));
    // One request means that the packages not needed were ruled out from the metadata alone,
    // without being downloaded.
    EXPECT_EQ(rpm_requests(server), (std::vector<std::string>{"/r1/ovc-app-1.0-1.x86_64.rpm"}));
    auto app = got.items()[0].second;
    ASSERT_EQ(app->used_filelists.size(), 1u);
    EXPECT_EQ(app->used_filelists[0]->real_file, temp / "usr/lib64/libovdemo.so.1");
    EXPECT_TRUE(app->used_filelists[0]->is_elf());
    // Every file of the kept package gets its place under the unpack directory, not just the one
    // that was needed.
    for (auto& f : app->filelists) {
        SCOPED_TRACE(f->file);
        EXPECT_EQ(f->real_file, temp.path() + f->file);
    }
    // The absolute link resolves inside the unpack directory, never on the host.
    auto link = std::find_if(app->filelists.begin(), app->filelists.end(),
                             [](const FileEntry& f) { return f->file == "/usr/lib64/libovdemo.so"; });
    // A fatal assertion, because the iterator is dereferenced next.
    ASSERT_NE(link, app->filelists.end());
    EXPECT_TRUE((*link)->is_elf());
    ::unlink((temp / "usr/lib64/libovdemo.so.1").c_str());
    // With its target removed from the unpack directory the link no longer counts as ELF. The
    // answer comes from the file as it is now, not from the earlier call or from a library of that
    // name on the host.
    EXPECT_FALSE((*link)->is_elf());
}

TEST_F(PkgfetchTest, ArgumentsEmptyNeedsAndTwoRepositories) {
    // An empty list, a string outside a list and a list holding a number all raise the same error,
    // whose message shows [] whatever was passed.
    for (auto bad : {tool::Json::array(), tool::Json("http://x/"), tool::Json::array({1})}) {
        testsupport::expect_error<ArgsError>([&] { Pkgfetch::async_run(bad, {"libovdemo.so.1"}, "/nonexistent"); },
                                             "参数repo_url_list无效:[]");
    }
    HttpServer server;
    serve_dir(server, "/r1", testsupport::fixture_repo("ovcheck"));
    serve_dir(server, "/r2", testsupport::fixture_repo("ovcheck"));
    TempDir temp("ovfetch");
    EXPECT_TRUE(Pkgfetch::async_run(tool::Json::array({server.url("/r1/")}), {}, temp.path()).empty());
    // With nothing needed, not even the index is requested.
    EXPECT_TRUE(server.requests().empty());

    RpmDict got = Pkgfetch::async_run(tool::Json::array({server.url("/r1/"), server.url("/r2/")}),
                                      {"libovdemo.so.1", "ovcreloc"}, temp.path());
    EXPECT_EQ(keys(got), (std::vector<std::string>{"ovc-app-1.0-1.x86_64.rpm", "ovc-reloc-2.0-3.x86_64.rpm"}));
    auto downloads = rpm_requests(server);
    // The order in which downloads reach the server is not part of the contract, so it is sorted
    // before comparing.
    std::sort(downloads.begin(), downloads.end());
    // Both repositories offer the same packages. The record of the later one replaces the earlier,
    // so each package is fetched once, from /r2.
    EXPECT_EQ(downloads, (std::vector<std::string>{"/r2/ovc-app-1.0-1.x86_64.rpm", "/r2/ovc-reloc-2.0-3.x86_64.rpm"}));
    EXPECT_EQ(got.items()[1].second->used_filelists[0]->real_file, temp / "opt/ovcreloc/bin/ovcreloc");
}

TEST_F(PkgfetchTest, ParallelDownloadsGiveTheSequentialResult) {
    HttpServer server;
    // One package is withheld so that both runs contain a failed download, whose record has to
    // come out the same whatever the number of jobs.
    serve_dir(server, "/r1", testsupport::fixture_repo("ovcheck"),
              [](const std::string& rel) { return rel.ends_with("ovc-reloc-2.0-3.x86_64.rpm"); });
    auto run = [&](const char* jobs) {
        ::setenv("TARNIXER_PKGFETCH_JOBS", jobs, 1);
        // Each run gets its own directory, so files unpacked by the first cannot make up for
        // something the second failed to fetch.
        TempDir temp("ovfetch");
        RpmDict got = Pkgfetch::async_run(tool::Json::array({server.url("/r1/")}),
                                          {"ovdemo", "ovcreloc", "libovdemo.so.1"}, temp.path());
        ::unsetenv("TARNIXER_PKGFETCH_JOBS");
        std::string shown;
        for (auto& [key, rec] : got.items()) {
            shown += key + ":";
            // The directory differs between runs, so its path is cut off: <temp>/usr/bin/ovdemo is
            // shown as /usr/bin/ovdemo. An unresolved file has an empty path, which is tested
            // first because substr would throw on it.
            for (auto& f : rec->filelists)
                shown += f->file + "=" + (f->real_file.empty() ? "" : f->real_file.substr(temp.path().size())) + ";";
        }
        return shown;
    };
    std::string sequential = run("1");
    // These two checks make sure the sequential result holds one failed and one successful
    // package; otherwise two equally empty results would pass the comparison.
    EXPECT_NE(sequential.find("ovc-reloc-2.0-3.x86_64.rpm:/opt/ovcreloc/bin/ovcreloc=;"), std::string::npos);
    EXPECT_NE(sequential.find("/usr/bin/ovdemo=/usr/bin/ovdemo;"), std::string::npos);
    EXPECT_EQ(run("8"), sequential);
}

TEST_F(PkgfetchTest, FailedDownloadKeepsTheRecordWithoutFiles) {
    HttpServer server;
    serve_dir(server, "/r1", testsupport::fixture_repo("ovcheck"),
              [](const std::string& rel) { return rel.ends_with("ovc-app-1.0-1.x86_64.rpm"); });
    TempDir temp("ovfetch");
    RpmDict got = Pkgfetch::async_run(tool::Json::array({server.url("/r1/")}), {"libovdemo.so.1"}, temp.path());
    ASSERT_EQ(keys(got), (std::vector<std::string>{"ovc-app-1.0-1.x86_64.rpm"}));
    // The package stays in the result because the metadata lists it, and empty paths mark that its
    // files are not available.
    for (auto& f : got.items()[0].second->filelists) EXPECT_EQ(f->real_file, "") << f->file;
    // Nothing stays behind after a failed download, not even a partial package that a later
    // unpacking step would pick up.
    EXPECT_TRUE(tool::fs::list_dir(temp.path()).empty());
}

TEST_F(PkgfetchTest, ExtractTakesShellCharactersLiterallyAndResolveStaysInside) {
    TempDir temp("ovfetch");
    // The name holds a space, a semicolon, both kinds of quotes and a command substitution. The
    // content is a valid package, so unpacking succeeds only if the name is passed on unchanged.
    std::string odd = temp / "a b;'$(touch pwned)'\".rpm";
    testsupport::write_file(odd, tool::read_file(testsupport::fixture_rpm("ovc-app-1.0-1.x86_64.rpm", "ovcheck")));
    // extract() has to pass over files not named .rpm. Otherwise this one would make it throw, as
    // the damaged package does at the end of the test.
    testsupport::write_file(temp / "broken-package.txt", "not an rpm and not named like one");
    Pkgfetch fetch({}, temp.path());
    fetch.extract();
    EXPECT_TRUE(tool::ospath::isfile(temp / "usr/bin/ovdemo"));
    // lexists does not follow links, so anything at all under that name would be noticed.
    EXPECT_FALSE(tool::ospath::lexists(temp / "pwned"));

    // One path that exists, one that climbs out of the directory and one that is absent.
    std::vector<FileEntry> items{std::make_shared<FileLists>("/usr/bin/ovdemo"),
                                 std::make_shared<FileLists>("/../../etc/passwd"),
                                 std::make_shared<FileLists>("/usr/bin/missing")};
    auto resolved = fetch.resolve(items);
    ASSERT_EQ(resolved.size(), 3u);
    // resolve() returns the same shared objects in the same order and fills in their real paths.
    // Entries it cannot place stay in the list with an empty path and are not dropped, so callers
    // have to test for that.
    EXPECT_EQ(resolved[0], items[0]);
    EXPECT_EQ(resolved[0]->real_file, temp / "usr/bin/ovdemo");
    EXPECT_EQ(resolved[1]->real_file, "");
    EXPECT_EQ(resolved[2]->real_file, "");

    testsupport::write_file(temp / "damaged.rpm", "garbage");
    EXPECT_THROW(fetch.extract(), ShellException);
}

// The primary and filelists are the files the index names, and no download outgrows its size.
TEST_F(PkgfetchTest, MetadataAndPackagesAreHeldToTheIndex) {
    const std::string repo = testsupport::fixture_repo("ovcheck");
    std::string primary, filelists;
    // The file names carry a prefix that depends on their content, so they are looked up instead
    // of written out.
    for (auto& name : tool::fs::list_dir(repo + "/repodata")) {
        if (name.ends_with("-primary.xml.gz")) primary = name;
        if (name.ends_with("-filelists.xml.gz")) filelists = name;
    }
    ASSERT_FALSE(primary.empty() || filelists.empty());
    {
        // Another document under the primary's name: refused with both digests, naming the URL.
        HttpServer server;
        serve_dir(server, "/r1", repo);
        // The substitute is itself a proper compressed metadata file, so only the comparison with
        // the index can turn it away.
        const std::string other = tool::read_file(repo + "/repodata/" + filelists);
        server.on("/r1/repodata/" + primary, HttpReply{200, {}, other});
        testsupport::expect_error<DownloadError>(
            [&] { Mirrorreader::fetch(server.url("/r1/")); },
            [&](const DownloadError& e) {
                // The digest covers the body as it was sent, still compressed, which is also what
                // the checksum in the index refers to.
                tool::Hasher h("sha256");
                h.update(other);
                const std::string text = e.what();
                EXPECT_TRUE(text.starts_with("获取" + server.url("/r1/repodata/" + primary) +
                                             "网络数据失败: checksum mismatch: sha256 "))
                    << text;
                EXPECT_TRUE(text.ends_with(" expected, " + h.hex_digest() + " received")) << text;
            },
            "taken");
    }
    // A package answered with a body that never ends: its download stops at the primary's size
    // and is dropped, the others are kept.
    HttpServer server;
    serve_dir(server, "/r1", repo);
    // Atomic, because the handler counts while serving and the test reads the total from its own
    // thread.
    std::atomic<size_t> sent{0};
    server.on("/r1/ovc-app-1.0-1.x86_64.rpm", [&](const testsupport::HttpRequest&) {
        HttpReply r;
        // Sends 64 KiB per call and reports the end only at 1 GiB, so the test still finishes if
        // the client does not stop by itself.
        r.stream = [&sent](std::string& piece) {
            piece.assign(1 << 16, 'x');
            return (sent += piece.size()) < (size_t{1} << 30);
        };
        return r;
    });
    TempDir temp("ovfetch");
    RpmDict got = Pkgfetch::async_run(tool::Json::array({server.url("/r1/")}), {"libovdemo.so.1", "ovcreloc"},
                                      temp.path());
    EXPECT_EQ(keys(got), (std::vector<std::string>{"ovc-app-1.0-1.x86_64.rpm", "ovc-reloc-2.0-3.x86_64.rpm"}));
    // The limit is far above the size of the package, to leave room for what the server had
    // already passed to the socket buffers when the client stopped, and far below the 1 GiB a full
    // download would reach.
    EXPECT_LT(sent.load(), size_t{64} << 20);
    // The needed file was matched from the metadata, so it is listed as used, but its empty path
    // shows that there is nothing on disk behind it.
    EXPECT_TRUE(got.items()[0].second->used_filelists[0]->real_file.empty());
    EXPECT_EQ(got.items()[1].second->used_filelists[0]->real_file, temp / "opt/ovcreloc/bin/ovcreloc");
    // The cut-off download must not leave a file under the package's name in the unpack directory.
    for (auto& name : tool::fs::list_dir(temp.path())) EXPECT_EQ(name.find("ovc-app"), std::string::npos) << name;
}
