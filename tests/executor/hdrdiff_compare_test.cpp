/*
 * Runs ApiCompareExecutor over small C headers written to temporary directories, then checks the
 * JSON it returns, the lines it logs and how often it runs and cleans each package. Two tests go
 * through compare_sets and match whole records, serialized in result order, against text built by
 * record(). The others hand package objects to the executor: FakePackage, which derives from
 * ApiPackage and can be told to fail, or RpmLike, which does not derive from it. The failure tests
 * share one contract: compare() does not throw but returns an empty object, cleans both packages
 * once and logs the error as its last line.
 */
#include <gtest/gtest.h>

#include "executor/hdrdiff.hpp"
#include "hdrdiff_support.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"

using namespace hdrtest;
using executor::ApiCompareExecutor;

namespace {

// "这是中文注释" in GB18030.
const std::string kGbComment =
    "/* \xd5\xe2\xca\xc7\xd6\xd0\xce\xc4\xd7\xa2\xca\xcd\xa3\xac\xd3\xc3\xd3\xda\xb2\xe2\xca\xd4 */\n";

// Both sides use the same relative path under different roots ("o" and "t"), so the two versions
// count as one header and a difference can only come from the bodies. The temporary directory has
// to outlive the comparison, which reads the headers; the result is returned by value and does not
// depend on it.
tool::Json pair_result(const std::string& origin_body, const std::string& target_body) {
    testsupport::TempDir d;
    auto o = write_headers(d.path(), "o", {{"usr/include/demo.h", guarded(origin_body)}});
    auto t = write_headers(d.path(), "t", {{"usr/include/demo.h", guarded(target_body)}});
    return compare_sets(o, t);
}

// Builds the exact text expected from json_dumps for one record. The comparison is by string, so
// key order and the spaces after colons and commas matter as much as the values. The desc argument
// is spliced in as raw JSON: pass "\"\"" for an empty description, or a complete object for a
// change.
std::string record(const std::string& symbol, const std::string& origin_defined, const std::string& origin_location,
                   const std::string& target_defined, const std::string& target_location, const std::string& desc,
                   const std::string& type) {
    std::string head = "{\"symbol\": \"" + symbol +
                       "\", \"source rpm\": \"demo-1.0-1.src.rpm\", \"origin defined\": \"" + origin_defined +
                       "\", \"origin location\": \"" + origin_location + "\", \"target defined\": \"" + target_defined +
                       "\", \"target location\": \"" + target_location + "\", ";
    // A changed variable carries the same "changed" type as a function, but its two last keys come
    // in the opposite order. The pseudo type "changed variable" exists only to select that order
    // and never appears in the output.
    if (type == "changed variable") return head + "\"change type\": \"changed\", \"change desc\": " + desc + "}";
    return head + "\"change desc\": " + desc + ", \"change type\": \"" + type + "\"}";
}

/// A package whose steps are counted and may fail.
class FakePackage : public executor::ApiPackage {
public:
    FakePackage(std::vector<std::string> headers, std::string nevr, std::string src)
        : headers_(std::move(headers)), nevr_(std::move(nevr)), src_(std::move(src)) {}
    // The counter goes up before the throw, so a run that fails still counts as one run. Tests can
    // therefore tell a package that failed to unpack from one that was never asked to.
    void run() override {
        ++runs;
        if (fail_run) throw tool::BaseCustomException("1013", "cannot unpack");
    }
    std::optional<std::string> source_rpm() override { return src_; }
    std::vector<std::string> get_header_files() override { return headers_; }
    std::string nevr() override { return nevr_; }
    void clean() override { ++cleans; }
    int runs = 0, cleans = 0;
    bool fail_run = false;

private:
    std::vector<std::string> headers_;
    std::string nevr_, src_;
};

}  // namespace

TEST(HeaderApiComparison, RecordsOfSmallHeaderPairs) {
    // Reported locations start at the root each side was written under, so neither the temporary
    // directory nor the "o" or "t" part shows up in them.
    const std::string L = "/usr/include/demo.h:";
    struct Case {
        const char* name;
        std::string origin, target;
        std::vector<std::string> records;  // compact JSON of every record, in result order
    };
    const std::vector<Case> cases = {
        {"typedef changed",
         "typedef int handle_t;\nhandle_t open_handle(void);\nint close_handle(handle_t h);\n",
         "typedef long handle_t;\nhandle_t open_handle(void);\nint close_handle(handle_t h);\n",
         {record("close_handle", "int close_handle(handle_t)", L + "5", "int close_handle(handle_t)", L + "5",
                 R"({"parameter 1 of type has changed from 'int' to 'long'": )"
                 R"(["the type of the handle_t has changed from int to long"]})",
                 "changed"),
          record("open_handle", "handle_t open_handle()", L + "4", "handle_t open_handle()", L + "4",
                 R"({"return type changed": ["the type of return has changed from int to long"]})", "changed")}},
        {"struct member added",
         "struct point { int x; int y; };\nint draw(struct point *p);\n",
         "struct point { int x; int y; int z; };\nint draw(struct point *p);\n",
         {record("draw", "int draw(struct point *)", L + "4", "int draw(struct point *)", L + "4",
                 R"({"parameter 1 of type 'struct point *' underlying type 'point' has sub-type changes": )"
                 R"(["struct point the length of has changed from 2 to 3", "1 data member insertions", )"
                 R"("struct point data member 'int z' insertions"]})",
                 "changed")}},
        {"enum value changed",
         "enum level { LOW, HIGH };\nint set_level(enum level l);\n",
         "enum level { LOW, HIGH = 5 };\nint set_level(enum level l);\n",
         {record("set_level", "int set_level(enum level)", L + "4", "int set_level(enum level)", L + "4",
                 R"({"parameter 1 of type 'enum level' underlying type 'level' has sub-type changes": )"
                 R"(["1 data member changes", "enum level enumeration member HIGH' value has changed from 1 to 5"]})",
                 "changed")}},
        {"parameter type changed",
         "int scale(int v, float f);\n",
         "int scale(int v, double f);\n",
         {record("scale", "int scale(int, float)", L + "3", "int scale(int, double)", L + "3",
                 R"({"parameter 2 of type has changed from 'float' to 'double'": )"
                 R"(["the type of the float has changed from float to double"]})",
                 "changed")}},
        {"function removed and added",
         "void legacy(void);\nint kept(void);\n",
         "int kept(void);\nvoid modern(void);\n",
         {record("kept", "int kept()", L + "4", "int kept()", L + "3", "\"\"", "same"),
          record("modern", "", "", "void modern()", L + "4", "\"\"", "added"),
          record("legacy", "void legacy()", L + "3", "", "", "\"\"", "deleted")}},
        {"global variable type changed",
         "extern int level_count;\nextern const char *gone;\n",
         "extern long level_count;\n",
         {record("gone", "const char * gone", L + "4", "", "", "\"\"", "deleted"),
          record("level_count", "int level_count", L + "3", "long level_count", L + "3",
                 R"({"variable type change": ["variable level_count type changed from int to long"]})",
                 "changed variable")}},
        {"anonymous struct behind a typedef",
         "typedef struct { int w; int h; } box_t;\nint area(const box_t *b);\n",
         "typedef struct { int w; long h; } box_t;\nint area(const box_t *b);\n",
         {record("area", "int area(const box_t *)", L + "4", "int area(const box_t *)", L + "4",
                 R"({"parameter 1 of type 'const box_t *' underlying type 'box_t' has sub-type changes": )"
                 R"(["3 data member changes", )"
                 R"("struct box_t data member 'int h' underlying type has changed from 'int' to 'long'", )"
                 R"("struct box_t data member 'int h' type size has changed form '4' to '8'", )"
                 R"("struct box_t data member 'int h' offset has changed from '32' to '64'"]})",
                 "changed")}},
        {"nested structs",
         "struct inner { int a; };\nstruct outer { struct inner in; int tail; };\n"
         "int walk(struct outer *o);\nint peek(struct inner *i);\n",
         "struct inner { long a; };\nstruct outer { struct inner in; int tail; };\n"
         "int walk(struct outer *o);\nint peek(struct inner *i);\n",
         {record("peek", "int peek(struct inner *)", L + "6", "int peek(struct inner *)", L + "6",
                 R"({"parameter 1 of type 'struct inner *' underlying type 'inner' has sub-type changes": )"
                 R"(["2 data member changes", )"
                 R"("struct inner data member 'int a' underlying type has changed from 'int' to 'long'", )"
                 R"("struct inner data member 'int a' type size has changed form '4' to '8'"]})",
                 "changed"),
          record(
              "walk", "int walk(struct outer *)", L + "5", "int walk(struct outer *)", L + "5",
              R"({"parameter 1 of type 'struct outer *' underlying type 'outer' has sub-type changes": )"
              R"(["3 data member changes", )"
              R"("struct outer data member 'struct inner in' type size has changed form '4' to '8'", )"
              R"("struct outer data member 'int tail' offset has changed from '32' to '64'", )"
              R"("struct outer data member 'struct inner in'  underlying type 'inner' changed, as reported earlier"]})",
              "changed")}},
        {"GB18030-encoded comment",
         kGbComment + "int kept(char *name);\n",
         kGbComment + "int kept(char *name);\n",
         {record("kept", "int kept(char *)", L + "4", "int kept(char *)", L + "4", "\"\"", "same")}},
    };
    for (const auto& c : cases) {
        tool::Json got = pair_result(c.origin, c.target);
        std::vector<std::string> records;
        for (const auto& [k, v] : got.items()) records.push_back(tool::json_dumps(v));
        // Comparing the whole vectors checks the number of records and their order together with
        // their text, so an extra or missing record fails the case too.
        EXPECT_EQ(records, c.records) << c.name;
    }
}

// The byte 0xff can start a character neither in UTF-8 nor in GB18030, unlike the bytes of
// kGbComment, which are accepted above. One such header on the target side alone is enough to lose
// the whole result, even though the origin is readable.
TEST(HeaderApiComparison, HeaderThatDoesNotDecode) {
    testsupport::TempDir d;
    auto o = write_headers(d.path(), "o", {{"usr/include/demo.h", guarded("int kept(void);\n")}});
    auto t = write_headers(d.path(), "t",
                           {{"usr/include/demo.h", guarded("/* \xff\xfe\x80\x81 */\nint kept(void);\n")}});
    FakePackage origin(o, "demo-1.0-1", "demo-1.0-1.src.rpm");
    FakePackage target(t, "demo-1.1-1", "demo-1.1-1.src.rpm");
    LogCapture logs;
    ApiCompareExecutor ex(&origin, &target);
    EXPECT_EQ(ex.compare(), tool::Json::object());
    EXPECT_EQ(origin.cleans, 1);
    EXPECT_EQ(target.cleans, 1);
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR demo-1.0-1 demo-1.1-1\xef\xbc\x8c"
                            "api comapre error: 'utf-8' codec can't decode byte 0xff in "
                            "position 35: invalid start byte");

    // With no origin its name is left empty in the message, which gives two spaces after ERROR.
    // The prefix compared is 20 bytes long: 17 up to the end of "demo-1.1-1", plus three for the
    // full-width comma.
    FakePackage lone(t, "demo-1.1-1", "x.src.rpm");
    LogCapture lone_logs;
    EXPECT_EQ(ApiCompareExecutor(nullptr, &lone).compare(), tool::Json::object());
    ASSERT_FALSE(lone_logs.lines().empty());
    EXPECT_EQ(lone_logs.lines().back().substr(0, 20), "ERROR  demo-1.1-1\xef\xbc\x8c");
}

// Covers which sides are present and what each combination reports. Each block makes its own
// packages, so the run and clean counters start from zero and one block cannot influence the next.
TEST(HeaderApiComparison, FrameAroundThePackages) {
    testsupport::TempDir d;
    // The name clash is a function in a.h and a variable in b.h. Neither header includes the
    // other, so the two declarations meet only when the symbols of the side are gathered.
    auto o = write_headers(d.path(), "o",
                           {{"usr/include/a.h", guarded("int clash(void);\nint both(void);\n", "A_H")},
                            {"usr/include/b.h", guarded("extern int clash;\nextern int v;\n", "B_H")}});
    auto t = write_headers(d.path(), "t",
                           {{"usr/include/a.h", guarded("int both(void);\nint fresh(void);\n", "A_H")},
                            {"usr/include/b.h", guarded("extern int v;\nextern int w;\n", "B_H")}});
    {
        LogCapture logs;
        // Having no package at all is not an error: the result is empty, source_rpm stays unset
        // and nothing is logged, in contrast to a failed comparison, which also returns an empty
        // object but leaves an error line.
        ApiCompareExecutor none(nullptr, nullptr);
        EXPECT_EQ(none.compare(), tool::Json::object());
        EXPECT_FALSE(none.source_rpm.has_value());
        EXPECT_TRUE(logs.lines().empty());
    }
    {
        FakePackage origin(o, "a-1", "a-1.src.rpm");
        auto r = ApiCompareExecutor(&origin, nullptr).compare();
        // Flattening the records into one string checks their set, order, change type and source
        // package in a single comparison.
        std::string kinds;
        for (const auto& [k, v] : r.items())
            kinds += k + ":" + v["change type"].get<std::string>() + ":" + v["source rpm"].get<std::string>() + " ";
        // The variable "clash" replaces the function of that name, in its place.
        EXPECT_EQ(kinds, "both:deleted:a-1.src.rpm clash:deleted:a-1.src.rpm v:deleted:a-1.src.rpm ");
        EXPECT_EQ(r["clash"]["origin defined"], "int clash");
        EXPECT_EQ(origin.runs, 1);
        EXPECT_EQ(origin.cleans, 1);
    }
    {
        FakePackage target(t, "a-2", "a-2.src.rpm");
        // Variables found only in the target yield no record, so v and w are absent here although
        // b.h declares them, whereas the origin-only block above does report v as deleted.
        auto r = ApiCompareExecutor(nullptr, &target).compare();
        std::string kinds;
        for (const auto& [k, v] : r.items()) kinds += k + ":" + v["change type"].get<std::string>() + " ";
        EXPECT_EQ(kinds, "both:added fresh:added ");
    }
    {
        FakePackage origin(o, "a-1", "a-1.src.rpm");
        FakePackage target(t, "a-2", "a-2.src.rpm");
        // With both sides present, the source package named in a record is the target's, not the
        // origin's.
        auto r = ApiCompareExecutor(&origin, &target).compare();
        EXPECT_EQ(r["both"]["source rpm"], "a-2.src.rpm");
        EXPECT_EQ(r["both"]["change type"], "same");
    }
    {
        FakePackage origin(o, "a-1", "a-1.src.rpm");
        FakePackage target(t, "a-2", "a-2.src.rpm");
        // Makes run() throw on the target. Both packages must still be cleaned, and the logged
        // text is put together from the code and message given to the exception, "1013" and
        // "cannot unpack".
        target.fail_run = true;
        LogCapture logs;
        EXPECT_EQ(ApiCompareExecutor(&origin, &target).compare(), tool::Json::object());
        EXPECT_EQ(origin.cleans, 1);
        EXPECT_EQ(target.cleans, 1);
        EXPECT_EQ(logs.lines().back(), "ERROR a-1 a-2\xef\xbc\x8c"
                                       "api comapre error: Abnormal exit, error_code: 1013, "
                                       "error_msg: cannot unpack");
    }
}

// One side's headers, each of whose parses warns "seen_SIDE_HEADER" first. The system headers
// every parse includes are stand-ins of the package's, listed last, so that their lack does not
// end each parse before its warning.
std::vector<std::string> warning_side(const std::string& root, const std::string& side,
                                      std::vector<std::pair<std::string, std::string>> files) {
    const std::string system = "#include <unistd.h>\n#include <sys/stat.h>\n#include <sys/types.h>\n";
    // An empty body asks for a generated header, while a body with text is kept as it is, which is
    // how a failing header gets in among the warning ones. The list is taken by value, so a caller
    // can pass the same one for both sides.
    for (auto& [path, body] : files)
        if (body.empty()) {
            // Takes the first letter of the file name, "a" for usr/include/a.h. It serves as the
            // warning mark, the function name and part of the guard, so file names on one side
            // need different first letters.
            const std::string h = path.substr(path.rfind('/') + 1, 1);
            body = guarded(system + "#warning seen_" + side + "_" + h + "\nint " + h + "(void);\n", h + "_H");
        }
    for (const char* stub : {"unistd", "sys/stat", "sys/types"}) {
        // The list grows with each stub, so the number differs each time: after three headers the
        // stubs get 3, 4 and 5. Distinct guards are needed because one parse includes all three,
        // and a shared guard would blank out the second and third.
        const std::string n = std::to_string(files.size());
        files.push_back({std::string("usr/include/") + stub + ".h",
                         guarded("typedef int stub" + n + "_t;\n", "S" + n)});
    }
    return write_headers(root, side, files);
}

// What the "seen_" warnings of a log tell: "SIDE HEADER" of each, in log order, each once.
std::string seen_order(const std::vector<std::string>& lines) {
    std::string order;
    for (const auto& line : lines) {
        const size_t at = line.find("seen_");
        // The mark takes eight characters, as in "seen_o_a": the side is at offset 5 and the
        // header letter at 7. Lines cut off before that are skipped, which keeps both index reads
        // within the line.
        if (at == std::string::npos || at + 8 > line.size()) continue;
        const std::string mark = {line[at + 5], line[at + 7]};
        // A plain substring search is enough as long as no header letter is also a side letter.
        // With sides o and t and headers a to f, a mark such as "ob" cannot match across two
        // neighbouring marks in "oaob".
        if (order.find(mark) == std::string::npos) order += mark;
    }
    return order;
}

// A failing origin ends the comparison before the target is unpacked, whatever else would fail
// later, at one parse job and at several: its error is the one reported, with the log lines of
// its headers up to the failing one and none of the target's. Both sides parsed, every line of
// the origin's comes before the target's.
TEST(HeaderApiComparison, AFailingOriginEndsTheComparisonBeforeTheTarget) {
    const std::string undecodable = guarded("/* \xff\xfe\x80\x81 */\nint kept(void);\n");
    // A declarator with 1200 pointer levels is readable text, so this header gets past decoding
    // and fails later, when the walk over the nested type goes too deep. The two cases thus fail
    // at different stages.
    const std::string too_deep = guarded("int " + std::string(1200, '*') + "deep;\n");
    struct Case {
        const char* name;
        std::string origin_b;  // the second of the origin's three headers
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a header that does not decode", undecodable,
         "'utf-8' codec can't decode byte 0xff in position 35: invalid start byte"},
        {"a walk that fails", too_deep, "maximum recursion depth exceeded"},
    };
    AtLevel level(tool::LogLevel::debug);
    for (const auto& c : cases)
        for (unsigned jobs : {1u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
            testsupport::TempDir d;
            FakePackage origin(
                warning_side(d.path(), "o",
                             {{"usr/include/a.h", ""}, {"usr/include/b.h", c.origin_b}, {"usr/include/c.h", ""}}),
                "demo-1.0-1", "demo-1.0-1.src.rpm");
            // The target would fail by itself too, with the same decoding message as the first
            // case. The check that target.runs is zero is what shows the error came from the
            // origin.
            FakePackage target(warning_side(d.path(), "t", {{"usr/include/a.h", ""}, {"usr/include/b.h", undecodable}}),
                               "demo-1.1-1", "demo-1.1-1.src.rpm");
            LogCapture logs;
            ApiCompareExecutor ex(&origin, &target);
            // The job count has to be set before compare(), which reads the headers.
            ex.parse_jobs = jobs;
            EXPECT_EQ(ex.compare(), tool::Json::object());
            EXPECT_EQ(origin.runs, 1);
            EXPECT_EQ(target.runs, 0);
            EXPECT_EQ(origin.cleans, 1);
            // The target is cleaned although it was never run, so clean() must be harmless on a
            // package that has not been unpacked.
            EXPECT_EQ(target.cleans, 1);
            auto lines = logs.lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "ERROR demo-1.0-1 demo-1.1-1\xef\xbc\x8c"
                                    "api comapre error: " +
                                        c.error);
            // Only a.h comes before the failing b.h. With three jobs c.h may be parsed at the same
            // time, but its warning must not reach the log, so the outcome is the same as with one
            // job.
            EXPECT_EQ(seen_order(lines), "oa");
        }
    for (unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        testsupport::TempDir d;
        std::vector<std::pair<std::string, std::string>> files;
        // Six headers are more than the three jobs, so parses may finish out of order. The log
        // still has to follow header order within a side, with the whole origin first, hence "oa"
        // to "of" and then "ta" to "tf".
        for (char h = 'a'; h <= 'f'; ++h) files.push_back({std::string("usr/include/") + h + ".h", ""});
        FakePackage origin(warning_side(d.path(), "o", files), "demo-1.0-1", "demo-1.0-1.src.rpm");
        FakePackage target(warning_side(d.path(), "t", files), "demo-1.1-1", "demo-1.1-1.src.rpm");
        LogCapture logs;
        ApiCompareExecutor ex(&origin, &target);
        ex.parse_jobs = jobs;
        EXPECT_EQ(ex.compare()["f"]["change type"], "same");
        EXPECT_EQ(seen_order(logs.lines()), "oaobocodoeoftatbtctdtetf");
    }
}

namespace {
/// Shaped like the binary package collector's package object.
struct RpmLike {
    // Must stay the first member: the test initializes the struct as an aggregate with just the
    // header list, and the remaining members keep their defaults.
    std::vector<std::string> headers;
    int runs = 0, cleans = 0;
    void run() { ++runs; }
    const std::string& source_rpm() const { return src; }
    const std::vector<std::string>& get_header_files() const { return headers; }
    std::string nevr() const { return "like-1"; }
    void clean() { ++cleans; }
    std::string src = "like-1.src.rpm";
};
}  // namespace

TEST(HeaderApiComparison, BorrowsPackageObjectsOfAnotherClass) {
    testsupport::TempDir d;
    RpmLike origin{write_headers(d.path(), "o", {{"usr/include/a.h", guarded("int f(int a);\n")}})};
    RpmLike target{write_headers(d.path(), "t", {{"usr/include/a.h", guarded("int f(long a);\n")}})};
    auto r = ApiCompareExecutor(&origin, &target).compare();
    EXPECT_EQ(r["f"]["change type"], "changed");
    EXPECT_EQ(r["f"]["source rpm"], "like-1.src.rpm");
    // One run and one clean for each of the two packages add up to 4. The sum is taken before the
    // next comparison, which uses target again and raises its counters.
    EXPECT_EQ(origin.runs + origin.cleans + target.runs + target.cleans, 4);
    // The null pointer is cast so that both arguments have the same pointer type, RpmLike*. A
    // missing origin then behaves as it does for ApiPackage objects: the function counts as added.
    auto only_target = ApiCompareExecutor(static_cast<RpmLike*>(nullptr), &target).compare();
    EXPECT_EQ(only_target["f"]["change type"], "added");
}

// Library headers declare their API behind an export macro defined in another header.
TEST(HeaderApiComparison, FunctionsBehindAnExportMacro) {
    const std::string exports = guarded(
        "#if defined(__GNUC__)\n#define DEMO_API __attribute__((visibility(\"default\")))\n#else\n"
        "#define DEMO_API\n#endif\n#define DEMO_DEPRECATED __attribute__((deprecated))\n",
        "DEMO_EXPORT_H");
    auto api = [](const std::string& read_len, bool with_close) {
        return guarded("#include <demo/export.h>\n"
                       "typedef struct demo_ctx demo_ctx;\n"
                       "DEMO_API demo_ctx *demo_open(const char *path);\n"
                       "DEMO_API int demo_read(demo_ctx *ctx, char *buf, " +
                           read_len + " len);\n" +
                           (with_close ? "DEMO_API DEMO_DEPRECATED void demo_close(demo_ctx *ctx);\n" : "") +
                           "DEMO_API sink_t *demo_stream(demo_ctx *ctx, sink_t *out);\n"
                           "DEMO_API const char *demo_version(void);\n",
                       "DEMO_API_H");
    };
    testsupport::TempDir d;
    auto o = write_headers(d.path(), "o",
                           {{"usr/include/demo/export.h", exports}, {"usr/include/demo/api.h", api("size_t", true)}});
    auto t = write_headers(d.path(), "t",
                           {{"usr/include/demo/export.h", exports}, {"usr/include/demo/api.h", api("int", false)}});
    tool::Json got = compare_sets(o, t);
    std::vector<std::string> records;
    for (const auto& [k, v] : got.items()) records.push_back(tool::json_dumps(v));
    const std::string L = "/usr/include/demo/api.h:";
    // No header here declares size_t, so the change is described with that name as written and not
    // with an underlying type. The deleted demo_close comes last, after the functions of the
    // target, although its name sorts first.
    EXPECT_EQ(records, (std::vector<std::string>{
                           record("demo_open", "demo_ctx * demo_open(const char *)", L + "5",
                                  "demo_ctx * demo_open(const char *)", L + "5", "\"\"", "same"),
                           record("demo_read", "int demo_read(demo_ctx *, char *, size_t)", L + "6",
                                  "int demo_read(demo_ctx *, char *, int)", L + "6",
                                  R"({"parameter 3 of type has changed from 'size_t' to 'int'": )"
                                  R"(["the type of the size_t has changed from size_t to int"]})",
                                  "changed"),
                           // sink_t is declared nowhere in the package: the result type is rebuilt from the
                           // tokens without the macro, the parameter from its own tokens.
                           record("demo_stream", "sink_t * demo_stream(demo_ctx *, sink_t *)", L + "8",
                                  "sink_t * demo_stream(demo_ctx *, sink_t *)", L + "7", "\"\"", "same"),
                           record("demo_version", "const char * demo_version()", L + "9", "const char * demo_version()",
                                  L + "8", "\"\"", "same"),
                           record("demo_close", "void demo_close(demo_ctx *)", L + "7", "", "", "\"\"", "deleted"),
                       }));
}
