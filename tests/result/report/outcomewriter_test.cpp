/*
 * Exercises the report writer on real temporary directories and judges it by what lands on disk:
 * bytes, file modes, error numbers and leftover entries. Page tests set up a WorkDir first,
 * because templates and style sheets are found through a process-wide setting; the other tests
 * need just a TempDir. The zip half packs a folder with ReportGenerator and reads the archive back
 * through libarchive, unzip, bsdtar or Python's zipfile. Its central rule is that the library way
 * and the automatic way give identical bytes, whatever the number of jobs. Tests that need
 * different privileges, a fresh memory peak or a signal do that work in a child process.
 */
#include "result/report/outcomewriter.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstring>
#include <limits>
#include <map>

#include "result/report/zipwriter_internal.hpp"
#include "support/childrun.hpp"
#include "support/filemode.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/command.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/process/reportname.hpp"
#include "tool/process/shellcmd.hpp"

using testsupport::mode_of;
using testsupport::Umask;

using result::report::ReportGenerator;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using tool::Json;

namespace {

// The report writer's data directory for one test: templates and style sheets of our own.
struct WorkDir {
    // The template covers the three kinds of insertion the page tests rely on: two braces escape
    // HTML, three braces insert the text as it is, and the json filter writes a value for use
    // inside a script.
    WorkDir() {
        write_file(t / "common/css/common.css", "body { color: black; }\n");
        write_file(t / "common/css/src_binary.css", "td > a { color: \"blue\"; }\n");
        write_file(t / "template/page.html", "<title>{{title}}</title><style>{{{css}}}</style><p>{{name}}</p>"
                                             "<script>var d = {{{rows|json}}};</script>");
        tool::settings::set_report_work_dir(t.path());
    }
    // The body runs before the members are destroyed, so the setting is put back while the
    // temporary directory still exists.
    ~WorkDir() { tool::settings::set_report_work_dir(before); }
    // Member initialisers run before the constructor body, so this holds the setting as it was
    // before the body replaces it.
    std::string before = tool::settings::report_work_dir();
    TempDir t{"work"};
};

// Gives the error number of the OSError that f throws, or 0 when f throws nothing, so a call that
// wrongly succeeds fails the comparison with ENOENT or ENOTDIR. Exceptions of other types pass
// through and fail the test.
template <class F>
int os_error_of(F&& f) {
    try {
        f();
    } catch (const tool::OSError& e) {
        return e.err;
    }
    return 0;
}

}  // namespace

// Compares with files kept in the test data, so a change in key order, indentation, escaping or
// number format shows up as a difference in bytes.
TEST(OutcomeWriter, JsonDocumentsMatchCommittedTexts) {
    TempDir t;
    Json four = Json::object();
    four["a"] = Json::array();
    four["b"] = Json::object();
    ReportGenerator(four, t / "four.json", t / "four.html")._generate_json_file();
    EXPECT_EQ(read_file(t / "four.json"), read_file(testsupport::test_data("report/four_lines.json")));
    // Spells the text out as well: two spaces of indentation, empty containers closed on their own
    // line, and no line feed at the end.
    EXPECT_EQ(read_file(t / "four.json"), "{\n  \"a\": [],\n  \"b\": {}\n}");

    const double inf = std::numeric_limits<double>::infinity();
    Json doc = Json::object();
    doc["zeta"] = "ö and 中文 and 😀";
    doc["alpha"] = Json::array({1.0, 1e16, 1e-05, std::numeric_limits<double>::quiet_NaN(), inf, -inf, 0.1, 123456789.0,
                                -0.0});
    doc["m"] = Json::object();
    // The pairs go in one by one in this order. The number 2 stands beside the string "2", and the
    // control characters, quote, slash and 0x7f try the escaping rules.
    for (auto& [k, v] :
         std::vector<std::pair<std::string, Json>>{{"n", 2},
                                                   {"s", "2"},
                                                   {"t", true},
                                                   {"f", false},
                                                   {"none", nullptr},
                                                   {"ctl", std::string("\x01\t\n\"\\/\x7f")},
                                                   {"empty", Json::object()},
                                                   {"list", Json::array({Json::array(), Json::object()})}})
        doc["m"][k] = v;
    doc["na"] = "NA";
    ReportGenerator(doc, t / "doc.json", "")._generate_json_file();
    EXPECT_EQ(read_file(t / "doc.json"), read_file(testsupport::test_data("report/document.json")));
}

TEST(OutcomeWriter, ModesOfNewAndExistingFiles) {
    // With a umask of 022 a file requested as 0666 would come out as 0644. Finding 0640 therefore
    // shows that the writer asks for a narrower mode itself and does not lean on the umask.
    Umask mask(022);
    WorkDir work;
    TempDir t;
    Json doc = {{"title", "x"}, {"rows", Json::array()}};
    ReportGenerator gen(doc, t / "d.json", t / "d.html");
    gen._generate_json_file();
    gen._render_page("page.html", {}, true);
    EXPECT_EQ(mode_of(t / "d.json"), 0640u);
    EXPECT_EQ(mode_of(t / "d.html"), 0640u);

    // An existing file keeps its bits and holds only the new text.
    write_file(t / "old.json", std::string(100, 'x'), 0644);
    // The 100 old characters are longer than the new document, so a write that failed to shorten
    // the file would leave a tail of x behind.
    ReportGenerator(doc, t / "old.json", "")._generate_json_file();
    EXPECT_EQ(mode_of(t / "old.json"), 0644u);
    EXPECT_EQ(read_file(t / "old.json"), tool::json_dumps(doc, 2));

    Json rows = Json::array();
    // For API results the third constructor argument is the CSV path. With no rows the table is
    // its header line alone and the JSON is an empty array.
    ReportGenerator(rows, t / "a.json", t / "a.csv").generate_api_file({"c"});
    EXPECT_EQ(mode_of(t / "a.csv"), 0640u);
    EXPECT_EQ(mode_of(t / "a.json"), 0640u);
    EXPECT_EQ(read_file(t / "a.json"), "[]");
    EXPECT_EQ(read_file(t / "a.csv"), "c\r\n");
    write_file(t / "keep.csv", "old old old", 0600);
    // Calls the CSV step by itself, and again the old content is longer than the new "c\r\n" while
    // the 0600 bits have to survive.
    ReportGenerator(rows, t / "a.json", t / "keep.csv")._generate_api_csv_file({"c"});
    EXPECT_EQ(mode_of(t / "keep.csv"), 0600u);
    EXPECT_EQ(read_file(t / "keep.csv"), "c\r\n");
}

// The directory part is what precedes the last slash, with its trailing slashes removed unless it
// consists of slashes alone. So "a//b/c.json" keeps its inner double slash, "a/b/" gives "a/b",
// and "//c.json" gives "//".
TEST(OutcomeWriter, ReportDirIsTheDirectoryPart) {
    Json doc = Json::object();
    struct Case {
        const char* json_path;
        const char* report_dir;
    } cases[] = {{"a/b/c.json", "a/b"},   {"/c.json", "/"}, {"c.json", ""},
                 {"a//b/c.json", "a//b"}, {"a/b/", "a/b"},  {"//c.json", "//"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_path);
        ReportGenerator gen(doc, c.json_path, "p.html");
        EXPECT_EQ(gen.report_dir, c.report_dir);
        EXPECT_EQ(gen.json_path, c.json_path);
        EXPECT_EQ(gen.html_path, "p.html");
    }
}

TEST(OutcomeWriter, EnsuringTheReportDirectory) {
    Umask mask(022);
    TempDir t;
    Json doc = {{"k", 1}};
    ReportGenerator deep(doc, t / "x/y/z/d.json", "");
    deep._check_param_valid();
    EXPECT_TRUE(tool::ospath::isdir(t / "x/y/z"));
    EXPECT_EQ(mode_of(t / "x/y/z"), 0755u);
    deep._check_param_valid();  // a second call changes nothing
    deep._generate_json_file();
    EXPECT_EQ(read_file(t / "x/y/z/d.json"), "{\n  \"k\": 1\n}");

    // A file standing at report_dir: ensuring does nothing, the JSON write fails.
    write_file(t / "file", "plain");
    ReportGenerator blocked(doc, t / "file/d.json", "");
    blocked._check_param_valid();
    EXPECT_EQ(read_file(t / "file"), "plain");
    // The path runs through a plain file as if it were a directory, which the system answers with
    // ENOTDIR.
    EXPECT_EQ(os_error_of([&] { blocked._generate_json_file(); }), ENOTDIR);

    // No "/" at all: the empty directory part cannot be created.
    ReportGenerator bare(doc, "bare-report.json", "");
    try {
        bare._check_param_valid();
        FAIL() << "no error";
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, ENOENT);
        // The text follows Python's OSError format, with the empty path still shown as a pair of
        // quotes.
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: ''");
    }
    // The name is relative, so a stray file would land in the current directory and not in the
    // TempDir.
    EXPECT_FALSE(tool::ospath::exists("bare-report.json"));
}

TEST(OutcomeWriter, DocumentWithoutJsonFormLeavesTheOldFile) {
    TempDir t;
    write_file(t / "d.json", "old");
    Json doc = {{"blob", Json::binary({1, 2, 3})}};
    ReportGenerator gen(doc, t / "d.json", "");
    // A binary value has no JSON text. The conversion has to fail before the target is touched, or
    // the old content would be lost.
    EXPECT_THROW(gen._generate_json_file(), tool::TypeError);
    EXPECT_EQ(read_file(t / "d.json"), "old");
}

TEST(OutcomeWriter, StyleTexts) {
    WorkDir work;
    Json doc = Json::object();
    ReportGenerator gen(doc, "r/d.json", "r/d.html");
    EXPECT_EQ(gen.work_dir, work.t.path());
    auto common = gen._get_css_data();
    EXPECT_EQ(common.common, "body { color: black; }\n");
    // The page sheet is optional: it is unset both with no argument and with an empty name, while
    // the common sheet is returned in either case.
    EXPECT_FALSE(common.page);
    EXPECT_FALSE(gen._get_css_data("").page);
    auto both = gen._get_css_data(result::report::src_css);
    EXPECT_EQ(both.common, "body { color: black; }\n");
    EXPECT_EQ(both.page, "td > a { color: \"blue\"; }\n");
    // WorkDir writes no sheet of this name, so a page sheet that was asked for and is absent is an
    // error and not an unset value.
    EXPECT_EQ(os_error_of([&] { gen._get_css_data(result::report::repo_css); }), ENOENT);
    ::unlink((work.t / "common/css/common.css").c_str());
    // The same generator read this sheet successfully above. The failure now shows that each call
    // goes to the disk and keeps no earlier copy.
    EXPECT_EQ(os_error_of([&] { gen._get_css_data(); }), ENOENT);
}

TEST(OutcomeWriter, RenderingAPage) {
    WorkDir work;
    TempDir t;
    // Holds markup in both kinds of place: the name goes into HTML, and the row value "</script>"
    // goes into a script, where it would end the element if written unchanged.
    Json doc = {{"name", "<pkg & 'x'>"}, {"rows", Json::array({{{"n", "</script>"}, {"v", 2}}})}};
    ReportGenerator gen(doc, t / "r/d.json", t / "r/d.html");
    gen._check_param_valid();
    gen._generate_json_file();
    auto css = gen._get_css_data(result::report::src_css);
    // A page writer adds an entry for the page alone: the caller sees it, the JSON file does not.
    gen.raw_data["title"] = "T<1>";
    tool::TemplateValues values;
    // css.page may be dereferenced because src_css was asked for above; without a sheet name it
    // would be unset.
    values.add("css", css.common + *css.page);
    // The final true adds the document's own entries to the explicit values, which is how title,
    // name and rows reach the template. The css entry comes from the explicit values.
    gen._render_page("page.html", std::move(values), true);
    EXPECT_EQ(read_file(t / "r/d.html"),
              "<title>T&lt;1&gt;</title><style>body { color: black; }\ntd > a { color: \"blue\"; }\n</style>"
              "<p>&lt;pkg &amp; &#39;x&#39;&gt;</p>"
              R"(<script>var d = [{"n": "\u003c/script\u003e", "v": 2}];</script>)");
    EXPECT_EQ(doc["title"], "T<1>");
    std::string start = result::report::page_start_time();
    // The loop below indexes by position, so the length of 19, as in "2026-01-02 03:04:05", is
    // settled first.
    ASSERT_EQ(start.size(), 19u) << start;
    // Builds the expected character for each position: dashes at 4 and 7, a space at 10, colons at
    // 13 and 16. Elsewhere a digit is compared with itself, and anything else with the word
    // "digit", which a single character can't equal.
    for (size_t i = 0; i < start.size(); ++i)
        EXPECT_EQ(std::string(1, start[i]), i == 4 || i == 7     ? "-"
                                            : i == 10            ? " "
                                            : i == 13 || i == 16 ? ":"
                                            : std::isdigit(static_cast<unsigned char>(start[i]))
                                                ? std::string(1, start[i])
                                                : "digit")
            << start;
    // The title was added to the document after the JSON file had been written, so the order of
    // these two steps decides what that file contains.
    EXPECT_EQ(read_file(t / "r/d.json").find("title"), std::string::npos);

    // Without the document's entries only the explicit values reach the page.
    tool::TemplateValues only;
    only.add("title", "just this");
    only.add("rows", 1);
    // With false the document's title and name stay out. The template's css and name then have no
    // value and render as empty text, not as an error.
    ReportGenerator(doc, t / "r/e.json", t / "r/e.html")._render_page("page.html", std::move(only), false);
    EXPECT_EQ(read_file(t / "r/e.html"), "<title>just this</title><style></style><p></p><script>var d = 1;</script>");
}

TEST(OutcomeWriter, FailedRenderingKeepsTheOlderPage) {
    WorkDir work;
    TempDir t;
    write_file(t / "d.html", "older page");
    Json doc = {{"title", "from the document"}, {"rows", Json::array()}};
    ReportGenerator gen(doc, t / "d.json", t / "d.html");
    tool::TemplateValues values;
    values.add("title", "explicit");
    try {
        // The title comes both from the explicit values and from the document. Such a clash is a
        // TypeError that names the key; neither value silently wins.
        gen._render_page("page.html", std::move(values), true);
        FAIL() << "no error";
    } catch (const tool::TypeError& e) {
        EXPECT_NE(std::string(e.what()).find("'title'"), std::string::npos) << e.what();
    }
    // Rendering has to succeed before the page file is touched, so a failure leaves the earlier
    // page whole.
    EXPECT_EQ(read_file(t / "d.html"), "older page");

    // A missing template: the JSON document was written first, no page appears.
    Json other = {{"k", "v"}};
    ReportGenerator writer(other, t / "n/x.json", t / "n/x.html");
    writer._check_param_valid();
    writer._generate_json_file();
    // The folder and the JSON file exist by now, because they come from separate earlier calls; a
    // failing page doesn't undo them.
    EXPECT_THROW(writer._render_page("missing.html", {}, true), tool::TemplateNotFound);
    EXPECT_EQ(read_file(t / "n/x.json"), "{\n  \"k\": \"v\"\n}");
    EXPECT_FALSE(tool::ospath::exists(t / "n/x.html"));
}

// Cells follow Python's csv module: None is empty, True is spelt as Python does, and mappings and
// lists appear as their Python repr. A cell is quoted when it contains a comma, a quote, a
// carriage return or a line feed, so the one-member mapping stays bare and the two-member one is
// quoted for its comma.
TEST(OutcomeWriter, CsvCells) {
    TempDir t;
    struct Case {
        const char* name;
        Json value;
        // The expected data line. In the nested case the string a'"b holds both kinds of quote, so
        // its repr uses single quotes and writes the inner one as \'; the CSV layer then doubles
        // the double quote. In the list case "it's" takes double quotes in its repr, and those are
        // doubled in turn.
        std::string record;
    } cases[] = {
        {"comma", "a,b", "\"a,b\",x\r\n"},
        {"line feed", "a\nb", "\"a\nb\",x\r\n"},
        {"carriage return", "a\rb", "\"a\rb\",x\r\n"},
        {"quote", "say \"hi\"", "\"say \"\"hi\"\"\",x\r\n"},
        {"empty", "", ",x\r\n"},
        {"None", nullptr, ",x\r\n"},
        {"True", true, "True,x\r\n"},
        {"float", 1.5, "1.5,x\r\n"},
        {"int", 7, "7,x\r\n"},
        {"one-member mapping", {{"old", "int f()"}}, "{'old': 'int f()'},x\r\n"},
        {"two-member mapping", {{"old", "a"}, {"new", "b"}}, "\"{'old': 'a', 'new': 'b'}\",x\r\n"},
        {"list", Json::array({"x", "it's"}), "\"['x', \"\"it's\"\"]\",x\r\n"},
        {"nested", Json::parse(R"({"k": [1, null, {"q": "a'\"b"}]})"),
         "\"{'k': [1, None, {'q': 'a\\'\"\"b'}]}\",x\r\n"},
        {"chinese", "中文", "中文,x\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second column is the constant x, so an empty first cell still shows as ",x".
        Json rows = Json::array({{{"c", c.value}, {"d", "x"}}});
        // Every round writes to the same two paths. After the loop a.json therefore holds the last
        // case, the Chinese one.
        ReportGenerator(rows, t / "a.json", t / "a.csv").generate_api_file({"c", "d"});
        EXPECT_EQ(read_file(t / "a.csv"), "c,d\r\n" + c.record);
    }
    // Chinese: UTF-8 in the CSV file, \u escapes in the JSON file.
    EXPECT_EQ(read_file(t / "a.json"), "[\n  {\n    \"c\": \"\\u4e2d\\u6587\",\n    \"d\": \"x\"\n  }\n]");
}

TEST(OutcomeWriter, CsvRowsFollowTheHeader) {
    TempDir t;
    Json rows = Json::parse(R"([{"b": "2", "a": "1"}, {"a": "only a"}, {}])");
    // The header decides the columns and their order, whatever the order of keys in a row. A
    // missing key leaves an empty cell, so {} becomes three commas, and a column name holding a
    // comma is quoted like a cell.
    ReportGenerator(rows, t / "r.json", t / "r.csv").generate_api_file({"a", "b", "never", "x,y"});
    EXPECT_EQ(read_file(t / "r.csv"), "a,b,never,\"x,y\"\r\n1,2,,\r\nonly a,,,\r\n,,,\r\n");
    // The JSON objects keep each row's own key order.
    EXPECT_EQ(read_file(t / "r.json"),
              "[\n  {\n    \"b\": \"2\",\n    \"a\": \"1\"\n  },\n  {\n    \"a\": \"only a\"\n  },\n  {}\n]");
}

TEST(OutcomeWriter, CsvFailures) {
    TempDir t;
    // The bad row is the middle one, so a writer that went row by row straight into the target
    // would leave a partial table behind.
    Json rows = Json::parse(R"([{"a": "1"}, {"a": "2", "zz": 1, "b": 2, "yy": 3}, {"a": "3"}])");
    try {
        ReportGenerator(rows, t / "r.json", t / "r.csv").generate_api_file({"a", "b"});
        FAIL() << "no error";
    } catch (const tool::ValueError& e) {
        // The unknown keys are listed in the order of the row. The key b lies between them there
        // and is left out because it is a known column.
        EXPECT_STREQ(e.what(), "dict contains fields not in fieldnames: 'zz', 'yy'");
    }
    // The table is whole or absent: no CSV file, and no temporary of it.
    EXPECT_FALSE(tool::ospath::lexists(t / "r.csv"));
    // The JSON file is written before the table and does not depend on the column names, so it is
    // complete although the call throws.
    EXPECT_EQ(read_file(t / "r.json"), tool::json_dumps(rows, 2));
    // The single entry is r.json.
    EXPECT_EQ(tool::fs::list_dir(t.path()).size(), 1u);

    // A CSV path in a missing folder: the JSON file is written, no CSV.
    Json ok = Json::parse(R"([{"a": "1"}])");
    // The folder of the JSON path is created on demand, that of the CSV path is not. This is why j
    // appears and nowhere does not.
    EXPECT_EQ(os_error_of([&] { ReportGenerator(ok, t / "j/ok.json", t / "nowhere/ok.csv").generate_api_file({"a"}); }),
              ENOENT);
    EXPECT_EQ(read_file(t / "j/ok.json"), tool::json_dumps(ok, 2));
    EXPECT_FALSE(tool::ospath::exists(t / "nowhere"));
}

// ---- zip archives ----

namespace {

// One archive member as libarchive reports it: the name in UTF-8, the whole content, the
// permission bits and the modification time in seconds since the epoch.
struct Member {
    std::string name;
    std::string content;
    unsigned perm;
    time_t mtime;
};

std::vector<Member> read_zip(const std::string& path) {
    // Member names are UTF-8; the reader converts them to the locale's charset.
    std::string old_locale = std::setlocale(LC_CTYPE, nullptr);
    // The old locale name was copied into a string first, because a later setlocale call may
    // overwrite the storage its returned pointer refers to.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::vector<Member> out;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    // An EXPECT and not an ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK) << archive_error_string(a);
    struct archive_entry* e;
    int r;
    // A warning still delivers a usable entry, so it counts as one. The end of the archive and a
    // hard error both stop the loop, and a damaged archive then shows as a list that is too short.
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        // The pointer is null when the name has no UTF-8 form; the placeholder then makes a
        // comparison of names fail without a crash.
        const char* name = archive_entry_pathname_utf8(e);
        Member m{name ? name : "?", "", archive_entry_perm(e), archive_entry_mtime(e)};
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.content.append(buf, static_cast<size_t>(n));
        out.push_back(m);
    }
    archive_read_free(a);
    std::setlocale(LC_CTYPE, old_locale.c_str());
    return out;
}

// Option -Z1 prints one bare member name per line in the order of the archive's directory, so
// callers can check the order as well as the names.
std::vector<std::string> unzip_names(const std::string& zip) {
    auto r = tool::shell_cmd({"unzip", "-Z1", zip});
    std::vector<std::string> names;
    for (auto& line : tool::py_splitlines(r.out)) names.push_back(line);
    return names;
}

// Option -t unpacks each member in memory and compares its checksum, -q keeps the output short.
// The output is attached to the failure message.
void expect_unzip_test_passes(const std::string& zip) {
    auto r = tool::shell_cmd({"unzip", "-tq", zip});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace

TEST(OutcomeWriter, ZipOfTheRepExample) {
    TempDir t;
    std::string rep = t / "rep";
    write_file(rep + "/a.json", "{}");
    write_file(rep + "/detail/x/x.html", "<html></html>");
    write_file(rep + "/rep.zip", "an archive from an earlier run");
    write_file(rep + "/detail/rep.zip", "left out at any depth");
    // The archive takes the folder's own name and is placed inside it. Files with that name are
    // left out at every depth, or each run would pack the result of the one before.
    ReportGenerator::zip_repo_report(rep);
    EXPECT_EQ(unzip_names(rep + "/rep.zip"), (std::vector<std::string>{"a.json", "detail/x/x.html"}));
    expect_unzip_test_passes(rep + "/rep.zip");

    // A trailing "/" names the archive after the directory all the same.
    ReportGenerator::zip_repo_report(rep + "//");
    EXPECT_EQ(unzip_names(rep + "/rep.zip"), (std::vector<std::string>{"a.json", "detail/x/x.html"}));
    // Taking the text after the last slash of "rep//" as the name would give an empty name and so
    // a file called ".zip".
    EXPECT_FALSE(tool::ospath::exists(rep + "/.zip"));
}

TEST(OutcomeWriter, ZipOrderContentTimesAndModes) {
    TempDir t;
    std::string d = t / "r";
    write_file(d + "/b.txt", "bee", 0600);
    write_file(d + "/A.txt", std::string(300000, 'a') + "tail", 0755);  // several read blocks
    // sub2 is made before sub1, so the expected order can't come from the order of creation.
    write_file(d + "/sub2/z", "z");
    write_file(d + "/sub1/deep/k", "k");
    write_file(d + "/sub1/f", "f");
    write_file(d + "/中文.json", "\"u\"");
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    // Sets a known time, and an even one, because a DOS time field counts in steps of two seconds.
    ASSERT_EQ(::utimensat(AT_FDCWD, (d + "/b.txt").c_str(), times, 0), 0);
    ReportGenerator::zip_repo_report(d);
    auto members = read_zip(d + "/r.zip");
    std::vector<std::string> names;
    // By bytes, A (0x41) sorts before b (0x62), and both before the Chinese name, which begins
    // with 0xe4. The same rule holds one level down, where the file sub1/f comes before the folder
    // sub1/deep.
    for (auto& m : members) names.push_back(m.name);
    // A folder's files first (sorted by bytes), then its subfolders one after another.
    EXPECT_EQ(names, (std::vector<std::string>{"A.txt", "b.txt", "中文.json", "sub1/f", "sub1/deep/k", "sub2/z"}));
    EXPECT_EQ(unzip_names(d + "/r.zip"), names);
    expect_unzip_test_passes(d + "/r.zip");
    // Stops here if the count is wrong, because the checks below index into the vector.
    ASSERT_EQ(members.size(), 6u);
    EXPECT_EQ(members[0].content, std::string(300000, 'a') + "tail");
    EXPECT_EQ(members[0].perm, 0755u);
    EXPECT_EQ(members[1].perm, 0600u);
    EXPECT_EQ(members[1].content, "bee");
    EXPECT_EQ(members[1].mtime, 1700000000);  // even seconds survive the DOS time
}

TEST(OutcomeWriter, ZipOfAnEmptyFolder) {
    TempDir t;
    ::mkdir((t / "empty").c_str(), 0755);
    ::mkdir((t / "empty/only-dirs").c_str(), 0755);
    // Folders get no entries of their own, so a tree of nothing but folders gives an archive
    // without members. What remains is the 22-byte end record: a 4-byte signature and 18 zero
    // bytes.
    ReportGenerator::zip_repo_report(t / "empty");
    EXPECT_TRUE(read_zip(t / "empty/empty.zip").empty());
    // The end record alone, as an empty archive is.
    EXPECT_EQ(read_file(t / "empty/empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    auto r = tool::shell_cmd({"unzip", "-Z1", t / "empty/empty.zip"});
    EXPECT_NE(r.out + r.err, "");  // unzip reads it (and reports it empty)
}

TEST(OutcomeWriter, ZipLinks) {
    TempDir t;
    std::string d = t / "r";
    write_file(t / "outside/target.txt", "target content");
    write_file(t / "outside/inner/secret", "not followed");
    write_file(d + "/real/f", "f");
    // A link to a file is followed and packed under the link's own name with the target's content,
    // even when the target lies outside the folder.
    ASSERT_EQ(::symlink((t / "outside/target.txt").c_str(), (d + "/link.txt").c_str()), 0);
    // Links to folders are not entered, whether they lead outside or, like reallink below, to a
    // sibling that is packed anyway. Following them could duplicate members or run in circles.
    ASSERT_EQ(::symlink((t / "outside").c_str(), (d + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("real", (d + "/reallink").c_str()), 0);
    // Opening a fifo for reading would normally wait for a writer, so special files have to be
    // left out before they are opened.
    ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
    ReportGenerator::zip_repo_report(d);
    auto members = read_zip(d + "/r.zip");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, "link.txt");
    EXPECT_EQ(members[0].content, "target content");
    EXPECT_EQ(members[1].name, "real/f");
    expect_unzip_test_passes(d + "/r.zip");
}

TEST(OutcomeWriter, ZipFailureLeavesNoArchiveAndKeepsAnOlderOne) {
    TempDir t;
    std::string d = t / "r";
    write_file(d + "/a", "first");
    // The dangling link sorts between a and c, so the failure comes when one member has already
    // been packed.
    ASSERT_EQ(::symlink("missing-target", (d + "/b").c_str()), 0);
    write_file(d + "/c", "never reached");
    EXPECT_EQ(os_error_of([&] { ReportGenerator::zip_repo_report(d); }), ENOENT);
    // The three entries are a, the link b and c.
    EXPECT_EQ(tool::fs::list_dir(d).size(), 3u) << "no archive and no temporary of it";

    // An archive of an earlier run stays as it was.
    write_file(d + "/r.zip", "earlier");
    EXPECT_EQ(os_error_of([&] { ReportGenerator::zip_repo_report(d); }), ENOENT);
    EXPECT_EQ(read_file(d + "/r.zip"), "earlier");
    // The same three entries plus the earlier archive, which a failed run must not replace.
    EXPECT_EQ(tool::fs::list_dir(d).size(), 4u);
}

TEST(OutcomeWriter, ZipLeavesOutItsOwnTemporary) {
    TempDir t;
    std::string d = t / "r";
    write_file(d + "/a.json", "{}");
    ReportGenerator::zip_repo_report(d);
    auto members = read_zip(d + "/r.zip");
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, "a.json");
    // The folder holds a.json and the finished archive, with no working file beside them.
    EXPECT_EQ(tool::fs::list_dir(d).size(), 2u);
}

// Members deflated ahead on several threads give the archive libarchive writes, byte for byte:
// names (UTF-8 among them), modes, times, empty and multi-block members, links, left-out files,
// and beyond 65,535 members the ZIP64 end records. Times the DOS fields cannot hold go to
// libarchive whole, and the result is the same again.
TEST(OutcomeWriter, ZipDeflatedOnThreadsEqualsLibarchivesArchive) {
    // Makes the library's archive first as the reference, then repeats the packing for each job
    // count. The archive is deleted after every run, so each comparison reads a file made by that
    // run.
    auto both_ways = [](const std::string& d, const std::string& zip, std::vector<const char*> jobs = {"1", "3"}) {
        ReportGenerator::zip_report_folder(d, ReportGenerator::ZipWay::library);
        const std::string by_library = read_file(zip);
        ::unlink(zip.c_str());
        for (const char* n : jobs) {
            SCOPED_TRACE(n);
            ::setenv("TARNIXER_REPORT_JOBS", n, 1);
            // The job count is taken from the environment variable set just above, which the
            // lambda removes again at the end so that later tests run with the default.
            ReportGenerator::zip_report_folder(d, ReportGenerator::ZipWay::automatic);
            // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both archives
            // in full when they differ.
            EXPECT_TRUE(read_file(zip) == by_library) << "archives differ";
            ::unlink(zip.c_str());
        }
        ::unsetenv("TARNIXER_REPORT_JOBS");
    };
    TempDir t;
    {
        SCOPED_TRACE("a report");
        std::string d = t / "r";
        write_file(d + "/b.txt", "bee", 0600);
        write_file(d + "/A.txt", std::string(300000, 'a') + "tail", 0755);
        std::string noise;
        // A linear congruential generator on 32 bits, where the product wraps by definition for
        // unsigned values. The top byte is used: x = 1 becomes 0x41c67ea6, so the first byte is
        // 0x41. The fixed start makes every run pack the same data.
        for (uint32_t x = 1; noise.size() < 200000;) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
        write_file(d + "/noise.bin", noise);  // stored larger than it is
        write_file(d + "/empty", "");
        write_file(d + "/sub1/deep/k", "k");
        write_file(d + "/中文.json", "\"u\"");
        write_file(d + "/detail/r.zip", "left out at any depth");
        ASSERT_EQ(::symlink("b.txt", (d + "/link").c_str()), 0);
        ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
        both_ways(d, d + "/r.zip");
        // This is one second before 1 January 1980 in UTC, the year in which DOS dates begin.
        struct timespec old_times[2] = {{315532799, 0}, {315532799, 0}};  // 1979: no DOS time
        ASSERT_EQ(::utimensat(AT_FDCWD, (d + "/empty").c_str(), old_times, 0), 0);
        both_ways(d, d + "/r.zip");
    }
    {
        SCOPED_TRACE("a name that is not UTF-8");
        std::string d = t / "bytes";
        write_file(d + "/ok.json", "{}");
        // The byte 0xe9 would have to open a three-byte sequence in UTF-8, but a dot follows it,
        // so the name is not valid text.
        write_file(d + "/caf\xe9.json", "{}");
        both_ways(d, d + "/bytes.zip");
    }
    {
        SCOPED_TRACE("more members than a plain end record counts");
        std::string d = t / "many";
        ::mkdir(d.c_str(), 0755);
        // The plain end record counts members in 16 bits, so anything above 65,535 needs the ZIP64
        // records.
        for (int i = 0; i < 70000; ++i) {
            const std::string f = d + "/f" + std::to_string(i);
            // The descriptor closes at the end of each round; keeping 70,000 of them open would
            // run into the process limit.
            const tool::fs::Fd fd(::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd);
        }
        both_ways(d, d + "/many.zip", {"3"});
    }
}

// A name that is not UTF-8 (a package name from a repository) is stored as its bytes without the
// UTF-8 flag, the other names as before; zip readers then take every member, from both writers.
TEST(OutcomeWriter, ZipNameThatIsNotUtf8IsReadByEveryReader) {
    TempDir t;
    const std::string d = t / "r";
    // The byte 0xff occurs nowhere in valid UTF-8. The name is used for both the folder and the
    // files, so it appears twice in each member path.
    const std::string bad = "zlib-devel\xff";
    write_file(d + "/repo.json", "{}");
    write_file(d + "/\xe4\xb8\xad\xe6\x96\x87.json", "\"u\"");
    write_file(d + "/detail/" + bad + "/" + bad + ".json", "{\"name\": 1}");
    write_file(d + "/detail/" + bad + "/" + bad + ".html", "<p>x</p>");
    // Every member, its name as stored and whether it is marked UTF-8, as zipfile reads them.
    const std::string python = R"(
import sys, zipfile, os
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    raw = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
    with open(os.path.join(sys.argv[2].encode(), raw), 'rb') as f:
        assert f.read() == z.read(i), i.filename
    print(raw.hex(), i.flag_bits & 0x800)
)";
    // Lower-case hex, two digits a byte, to match what bytes.hex prints in the script.
    auto hex = [](const std::string& b) {
        std::string out;
        for (unsigned char c : b) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
        return out;
    };
    // One line per member with its stored bytes and flag 0x800, which prints as 2048 and marks a
    // UTF-8 name. For unmarked names zipfile decodes the bytes as cp437, so encoding them back the
    // same way restores what was stored. The order is the writer's: files at the top before the
    // folder detail, and html before json.
    const std::string expected = hex("repo.json") + " 0\n" + hex("\xe4\xb8\xad\xe6\x96\x87.json") + " 2048\n" +
                                 hex("detail/" + bad + "/" + bad + ".html") + " 0\n" +
                                 hex("detail/" + bad + "/" + bad + ".json") + " 0\n";
    for (auto way : {ReportGenerator::ZipWay::automatic, ReportGenerator::ZipWay::library}) {
        SCOPED_TRACE(way == ReportGenerator::ZipWay::automatic ? "threads" : "libarchive");
        ReportGenerator::zip_report_folder(d, way);
        const std::string zip = d + "/r.zip";
        expect_unzip_test_passes(zip);
        // bsdtar converts names to the locale's charset, so it is given a UTF-8 one whatever the
        // test run itself uses.
        auto tar = tool::shell_cmd({"env", "LC_ALL=C.UTF-8", "bsdtar", "-tf", zip});
        EXPECT_EQ(tar.status, 0) << tar.out << tar.err;
        EXPECT_EQ(tool::py_splitlines(tar.out).size(), 4u) << tar.out;
        // The folder is passed along so that the script can open each stored name on disk and
        // compare the contents.
        auto py = tool::shell_cmd({"python3", "-c", python, zip, d});
        EXPECT_EQ(py.status, 0) << py.err;
        EXPECT_EQ(py.out, expected);
        ::unlink(zip.c_str());
    }
}

// The records of a member above 0xff000000 bytes, which libarchive writes with ZIP64 sizes in
// its local record and data descriptor (libarchive 3.6.2's bytes for a member of 0xff000001
// zero bytes); one byte less keeps the plain layout.
TEST(OutcomeWriter, ZipHeadersOfAMemberNearFourGiB) {
    using result::report::ZipHeader;
    auto unhex = [](const std::string& h) {
        std::string out;
        for (size_t i = 0; i < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        return out;
    };
    ZipHeader h;
    h.name = "big";
    // The DOS fields match the mtime below in UTC. 0xb1aa is hour 22, minute 13 and 10 steps of
    // two seconds, so 22:13:20; 0x576e is year 43 after 1980, month 11 and day 14, so 14 November
    // 2023.
    h.dos_time = 0xb1aa;
    h.dos_date = 0x576e;
    h.crc = 0xa2d15b11;
    h.compressed = 0x3f72f8;
    h.size = 0xff000001;
    h.mode = 0100644;
    h.mtime = 1700000000;
    std::string local, descriptor, central;
    // The last argument picks the record: false for the local one before the data, true for the
    // one in the central directory.
    result::report::encode_zip_header(local, h, false);
    result::report::encode_zip_descriptor(descriptor, h);
    result::report::encode_zip_header(central, h, true);
    // Both 32-bit size fields are filled with ff, and the ZIP64 block at the end carries the
    // 64-bit sizes. Checksum and compressed size are zero here because the descriptor behind the
    // data supplies them. The version needed is 0x2d, that is 4.5.
    EXPECT_EQ(local, unhex("504b03042d0008000800aab16e5700000000ffffffffffffffff03002c00626967555405000100f15365"
                           "75780b00010400000000040000000001001000010000ff000000000000000000000000"));
    // Signature and checksum take 4 bytes each and the two sizes 8 each, 24 in all.
    EXPECT_EQ(descriptor, unhex("504b0708115bd1a2f8723f0000000000010000ff00000000"));
    // The sizes are known by now and both fit in 32 bits, so this record has no ZIP64 block: its
    // extra data is 0x18 bytes against 0x2c in the local record.
    EXPECT_EQ(central, unhex("504b01022d032d0008000800aab16e57115bd1a2f8723f00010000ff0300180000000000000000"
                             "00a48100000000626967555405000100f1536575780b000104000000000400000000"));
    // The limit itself still counts as plain; ZIP64 starts one byte above it.
    EXPECT_TRUE(result::report::zip_member_is_zip64(0xff000001));
    EXPECT_FALSE(result::report::zip_member_is_zip64(0xff000000));
    h.size = 0xff000000;
    // Emptied so that the sizes checked below are those of one record each.
    local.clear(), descriptor.clear();
    result::report::encode_zip_header(local, h, false);
    result::report::encode_zip_descriptor(descriptor, h);
    // 30 fixed bytes, 3 for the name and 24 of extra data: 9 for the time block and 15 for the
    // owner block. The ZIP64 block of 20 bytes is gone.
    EXPECT_EQ(local.size(), 30u + 3 + 24);
    // The version needed falls back to 0x14, that is 2.0.
    EXPECT_EQ(local.substr(4, 2), unhex("1400"));
    // The real size stands in its own field at offset 22, lowest byte first.
    EXPECT_EQ(local.substr(22, 4), unhex("000000ff"));
    // Four fields of 4 bytes: signature, checksum and the two sizes.
    EXPECT_EQ(descriptor.size(), 16u);
}

// The same on a whole archive: a sparse member of 0xff000001 bytes, from both writers. About a
// minute of deflating, so run by hand (--gtest_also_run_disabled_tests).
TEST(OutcomeWriter, DISABLED_ZipMemberNearFourGiBEqualsLibarchivesArchive) {
    TempDir t;
    const std::string d = t / "r";
    write_file(d + "/a", "a");
    write_file(d + "/big", "");
    // Growing the file by truncate leaves a hole that reads as zeros, so on file systems with
    // sparse files it takes hardly any disk space. The size is one byte above the ZIP64 limit.
    ASSERT_EQ(::truncate((d + "/big").c_str(), 0xff000001), 0);
    ReportGenerator::zip_report_folder(d, ReportGenerator::ZipWay::library);
    const std::string by_library = read_file(d + "/r.zip");
    ::unlink((d + "/r.zip").c_str());
    ReportGenerator::zip_report_folder(d, ReportGenerator::ZipWay::automatic);
    EXPECT_TRUE(read_file(d + "/r.zip") == by_library) << "archives differ";
    expect_unzip_test_passes(d + "/r.zip");
}

// A member whose size is not the one it had when opened (a link to a file of /proc is 0 bytes by
// its status and not by its content) fails the archive as a read error does, in both writers.
TEST(OutcomeWriter, ZipMemberThatChangesSizeFailsTheArchive) {
    TempDir t;
    const std::string d = t / "r";
    write_file(d + "/a.json", "{}");
    ASSERT_EQ(::symlink("/proc/self/mounts", (d + "/mounts").c_str()), 0);
    write_file(d + "/r.zip", "earlier");
    for (auto way : {ReportGenerator::ZipWay::automatic, ReportGenerator::ZipWay::library}) {
        SCOPED_TRACE(way == ReportGenerator::ZipWay::automatic ? "threads" : "libarchive");
        // Stays empty if nothing is thrown, and the search below then fails, so a missing error is
        // caught as well as a wrong message.
        std::string what;
        try {
            ReportGenerator::zip_report_folder(d, way);
        } catch (const tool::ValueError& e) {
            what = e.what();
        }
        EXPECT_NE(what.find(d + "/mounts: the file changed size while it was archived"), std::string::npos) << what;
        EXPECT_EQ(read_file(d + "/r.zip"), "earlier");
        // a.json, the link and the earlier archive.
        EXPECT_EQ(tool::fs::list_dir(d).size(), 3u) << "no temporary left";
    }
}

// Large members that do not compress: what the threaded writer holds stays a few MiB per
// thread instead of growing with the members ahead of the one being written.
TEST(OutcomeWriter, ZipMemoryIsBoundedByBytesNotMembers) {
    TempDir t;
    std::string d = t / "big";
    ::mkdir(d.c_str(), 0755);
    // The xorshift state runs on from file to file, so the eight members differ from each other
    // and deflate can't shrink them.
    uint64_t x = 88172645463325252ull;
    std::string noise(16u << 20, '\0');
    for (int f = 0; f < 8; ++f) {
        for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(&noise[i], &x, 8);
        }
        write_file(d + "/m" + std::to_string(f), noise);
    }
    noise = std::string();
    // The memory peak covers the whole life of a process, so it is measured in a child that does
    // this packing. The job count is set inside the child too and doesn't reach later tests.
    const testsupport::ChildRun run = testsupport::run_in_child([&] {
        ::setenv("TARNIXER_REPORT_JOBS", "2", 1);
        ReportGenerator::zip_repo_report(d);
        return true;
    });
    ASSERT_TRUE(run.exited && run.code == 0);
    // Eight members of 16 MiB all held would be 128 MiB and more. (A sanitizer's shadow memory
    // is beyond any such figure.)
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(run.peak_rss_kib, 64L << 10) << "peak KiB";
#endif
    // The members ahead went through files of their own, and the bytes are libarchive's still.
    const std::string threaded = read_file(d + "/big.zip");
    // Writes over the threaded archive, whose bytes have already been read into memory.
    ReportGenerator::zip_report_folder(d, ReportGenerator::ZipWay::library);
    EXPECT_TRUE(read_file(d + "/big.zip") == threaded) << "archives differ";
    // Eight members and the archive.
    EXPECT_EQ(tool::fs::list_dir(d).size(), 9u) << "no spilled data left behind";
}

TEST(OutcomeWriter, TimeNamedReportTakesTheFirstFreeNameForBothFiles) {
    WorkDir work;
    TempDir t;
    std::tm at{};
    // Years count from 1900 and months from 0, so this is 2 January 2026, 03:04:05 local time. The
    // -1 leaves it to mktime whether summer time applies.
    at.tm_year = 126, at.tm_mon = 0, at.tm_mday = 2, at.tm_hour = 3, at.tm_min = 4, at.tm_sec = 5, at.tm_isdst = -1;
    const std::time_t start = std::mktime(&at);
    // Another report of the same package took the start second.
    write_file(t / "pkg-20260102030405.json", "theirs");
    write_file(t / "pkg-20260102030405.html", "theirs");
    tool::TimeName name(t.path(), "pkg-", start);
    Json doc = {{"title", "x"}, {"rows", Json::array()}};
    // Both files take their path from the shared name object, which keeps the JSON and the page
    // under one name even when that name has to move on.
    ReportGenerator gen(doc, name);
    gen._generate_json_file();
    gen._render_page("page.html", {}, true);
    // The start second, 05, is taken, so the next one is used and the other report stays
    // untouched.
    EXPECT_EQ(name.path(), t / "pkg-20260102030406");
    EXPECT_EQ(read_file(t / "pkg-20260102030406.json"), tool::json_dumps(doc, 2));
    EXPECT_TRUE(tool::ospath::isfile(t / "pkg-20260102030406.html"));
    EXPECT_EQ(read_file(t / "pkg-20260102030405.json"), "theirs");
    EXPECT_EQ(read_file(t / "pkg-20260102030405.html"), "theirs");
    EXPECT_EQ(tool::fs::list_dir(t.path()).size(), 4u);
}

TEST(OutcomeWriter, WrittenFilesTakesBackOnlyWhatTheWriterMade) {
    TempDir t;
    write_file(t / "task/keep.txt", "the task's own");
    {
        // The journal is not handed to the generators; while the object lives, what they create is
        // noted in it.
        result::report::WrittenFiles written;
        Json rows = Json::array();
        ReportGenerator(rows, t / "task/api_result/a.json", t / "task/api_result/a.csv").generate_api_file({"c"});
        ReportGenerator(rows, t / "task/top.json", t / "task/top.csv").generate_api_file({"c"});
        written.remove_all();
    }
    // The folder api_result was made by the writer and goes too, while the folder task and its own
    // file, which existed before, remain.
    EXPECT_EQ(tool::fs::list_dir(t / "task"), std::vector<std::string>{"keep.txt"});
    // Without a journal nothing is noted.
    Json rows = Json::array();
    // The journal went out of scope with the block above, so these files are written as usual and
    // stay.
    ReportGenerator(rows, t / "task/later.json", t / "task/later.csv").generate_api_file({"c"});
    EXPECT_TRUE(tool::ospath::isfile(t / "task/later.csv"));
}

TEST(OutcomeWriter, ZipSkipsUnreadableFolders) {
    TempDir t;
    std::string d = t / "r";
    write_file(d + "/a", "a");
    write_file(d + "/closed/x", "x");
    write_file(d + "/open/y", "y");
    // Root reads every folder: the packing runs as an unprivileged user in a child.
    const uid_t nobody = 65534;
    bool as_root = ::geteuid() == 0;
    if (as_root) {
        // The user must reach the folder: search rights on the test run's own folders.
        for (std::string up = t.path(); up.size() >= testsupport::test_root().size(); up = tool::ospath::dirname(up)) {
            struct stat st;
            ASSERT_EQ(::stat(up.c_str(), &st), 0);
            ::chmod(up.c_str(), (st.st_mode & 07777) | 0011);
        }
        // The unprivileged user becomes owner, so it may create the archive in the folder and read
        // the files. The folder closed has no permission bits at all, which shuts out its owner as
        // well.
        for (const char* p : {"", "/a", "/closed", "/closed/x", "/open", "/open/y"})
            ASSERT_EQ(::lchown((d + p).c_str(), nobody, nobody), 0);
    }
    ::chmod((d + "/closed").c_str(), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path. A normal return would run the destructors and
    // the remaining tests a second time, and the copied TempDir would clear the folder under the
    // parent.
    if (pid == 0) {
        // The group is dropped before the user, because after setuid the process no longer has the
        // right to change its group. Status 3 marks a failed switch and 1 an exception from the
        // packing.
        if (as_root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
        try {
            ReportGenerator::zip_repo_report(d);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod((d + "/closed").c_str(), 0755);
    // The folder's permissions were restored before the first assertion that can end the test, so
    // the cleanup can still remove its content.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The closed folder is passed over without an error, and the folder that sorts after it is
    // still packed.
    EXPECT_EQ(unzip_names(d + "/r.zip"), (std::vector<std::string>{"a", "open/y"}));
    expect_unzip_test_passes(d + "/r.zip");
}

TEST(OutcomeWriter, NoReportFolderIsMadeOnceTheCleanupBegan) {
    TempDir t;
    // A tree whose removal keeps the cleanup busy for a while.
    for (int i = 0; i < 3000; ++i) write_file(t / ("tree/d" + std::to_string(i % 30) + "/f" + std::to_string(i)), "x");
    // Runs a helper program with the tree to remove and the report path. It has to be a process of
    // its own, since the signal ends it.
    tool::ProcessResult r = tool::run_process({WRITER_INTERRUPT_PROBE, t / "tree", t / "report"});
    // A negative status means death by that signal, so the process ended through SIGTERM and not
    // by a normal exit.
    EXPECT_EQ(r.status, -SIGTERM) << r.out << r.err;
    // The tree is gone, so the cleanup ran to its end before the process died.
    EXPECT_FALSE(tool::ospath::lexists(t / "tree"));
    EXPECT_FALSE(tool::ospath::lexists(t / "report")) << "the writer parks instead";
}
