/*
 * Tests ApiCompareExecutor::extract_symbols, which turns a list of header paths into tables of
 * types, variables, functions and type definitions. A test writes small headers into a temporary
 * directory, hands their paths in a chosen order to an executor built without packages, and checks
 * the tables as text or entry by entry. List order matters throughout: a later header's record
 * replaces an earlier one under the same key, and search directories gained from one header serve
 * those after it. parse_jobs and parse_budget only change how many headers are read side by side,
 * so tables, log lines and the reported error must stay those of a single job.
 */
#include <gtest/gtest.h>

#include <thread>

#include "executor/hdrdiff.hpp"
#include "hdrdiff_support.hpp"
#include "support/expect_error.hpp"
#include "tool/base/pytext.hpp"

using namespace executor;
using hdrtest::guarded;

namespace {

std::string dump(const DeclTables& t) { return hdrtest::tables_text(t); }

// The table text gives a member's name, offset and size only, so its types and location are
// checked through this form. is_base is joined as it stands because it already holds text such as
// true.
std::string member_text(const FieldNodeData& f) {
    return f.name + "|" + f.d_type + "|" + f.base_type + "|" + f.is_base + "|" + std::to_string(f.offset) + "|" +
           std::to_string(f.size) + "|" + f.location;
}

}  // namespace

TEST(DeclarationExtraction, TablesOfOneHeader) {
    testsupport::TempDir d;
    auto headers = hdrtest::write_headers(d.path(), "demo",
                                          {{"usr/include/demo.h", guarded(R"(
typedef struct { int a; char *name; } anon_t;
typedef struct named named_t;
struct named { int bits : 3; int more : 5; long wide; struct inner { int x; } in;
  union { int u; float f; } un; struct { int z; } s2; named_t *self; };
union top { int a; long b; };
struct { int q; } unnamed_var;
enum mode { M_OFF, M_ON = 4 };
enum big { BIG = 0xffffffffffffffffULL };
typedef enum { E_A, E_B } e_t;
extern const char *banner;
int add(int x, int y);
int find(struct named *n, unknown_t *key, const char *what);
static inline int twice(int v);
static inline int twice(int v) { return v * 2; }
struct fwd { int z; };
struct fwd;
)",
                                                                          "DEMO_H")}});
    ApiCompareExecutor ex(nullptr, nullptr);
    // The expected text holds neither the temporary directory nor ROOT, so a location that is not
    // cut down to the path inside the package fails the comparison.
    std::string got = tool::py_replace(dump(ex.extract_symbols(headers)), d.path(), "ROOT");
    // Offsets are in bits, sizes in bytes. In named, the field bits is 3 bits wide, so more starts
    // at bit 3, and both report the 4 bytes of int. The members un and s2, whose types have no
    // name, are left out but still take 4 bytes each, at bits 160 and 192. The pointer self is
    // therefore aligned up to bit 256, and the structure ends at 256 / 8 + 8 = 40 bytes.
    const std::string want =
        "type anon_t => StructNodeData(fields='[FieldNodeData(name='a', offset=0, size=4), FieldNodeData(name='name', "
        "offset=64, size=8)]', size=16, align=8, location=/usr/include/demo.h:4, n_type=struct)\n"
        "type named => StructNodeData(fields='[FieldNodeData(name='bits', offset=0, size=4), FieldNodeData(name='more', "
        "offset=3, size=4), FieldNodeData(name='wide', offset=64, size=8), FieldNodeData(name='in', offset=128, size=4), "
        "FieldNodeData(name='self', offset=256, size=8)]', size=40, align=8, location=/usr/include/demo.h:6, "
        "n_type=struct)\n"
        "type struct (unnamed at /usr/include/demo.h:9:1) => StructNodeData(fields='[FieldNodeData("
        "name='q', offset=0, size=4)]', size=4, align=4, location=/usr/include/demo.h:9, n_type=struct)\n"
        "type mode => EnumNodeData(mems='{'M_OFF': MemNodeData(base_type='int', value=0, location=/usr/include/demo.h:10), "
        "'M_ON': MemNodeData(base_type='int', value=4, location=/usr/include/demo.h:10)}', size=4, "
        "location=/usr/include/demo.h:10, n_type=enum)\n"
        "type big => EnumNodeData(mems='{'BIG': MemNodeData(base_type='unsigned long', value=18446744073709551615, "
        "location=/usr/include/demo.h:11)}', size=8, location=/usr/include/demo.h:11, n_type=enum)\n"
        "type e_t => EnumNodeData(mems='{'E_A': MemNodeData(base_type='int', value=0, location=/usr/include/demo.h:12), "
        "'E_B': MemNodeData(base_type='int', value=1, location=/usr/include/demo.h:12)}', size=4, "
        "location=/usr/include/demo.h:12, n_type=enum)\n"
        "type fwd => StructNodeData(fields='[]', size=4, align=4, location=/usr/include/demo.h:19, n_type=struct)\n"
        "var banner => BaseNodeData(d_type='const char *', base_type=const char, is_base=true, "
        "location=/usr/include/demo.h:13)\n"
        "func add => FuncNodeData(args='[BaseNodeData(d_type='int', base_type=int, is_base=true, location=), "
        "BaseNodeData(d_type='int', base_type=int, is_base=true, location=)]', result=BaseNodeData(d_type='int', "
        "base_type=int, is_base=true, location=), dispalyname=int add(int, int), location=/usr/include/demo.h:14)\n"
        "func find => FuncNodeData(args='[BaseNodeData(d_type='struct named *', base_type=named, is_base=true, "
        "location=), BaseNodeData(d_type='unknown_t *', base_type=unknown_t, is_base=false, location=), "
        "BaseNodeData(d_type='const char *', base_type=const char, is_base=true, location=)]', "
        "result=BaseNodeData(d_type='int', base_type=int, is_base=true, location=), "
        "dispalyname=int find(struct named *, unknown_t *, const char *), location=/usr/include/demo.h:15)\n"
        "func twice => FuncNodeData(args='[BaseNodeData(d_type='int', base_type=int, is_base=true, location=)]', "
        "result=BaseNodeData(d_type='int', base_type=int, is_base=true, location=), dispalyname=int twice(int), "
        "location=/usr/include/demo.h:17)\n"
        "typedef named_t => BaseNodeData(d_type='', base_type=named, is_base=true, location=/usr/include/demo.h:5)\n";
    EXPECT_EQ(got, want);

    // The same executor is asked a second time, so this also shows that an earlier call does not
    // disturb the members of a later one.
    DeclTables again = ex.extract_symbols(headers);
    std::vector<std::string> members;
    for (const auto& f : std::get<StructNodeData>(again.type_define.at("named")).fields)
        members.push_back(member_text(f));
    EXPECT_EQ(members, (std::vector<std::string>{
                           "bits|int|int|true|0|4|/usr/include/demo.h:6",
                           "more|int|int|true|3|4|/usr/include/demo.h:6",
                           "wide|long|long|true|64|8|/usr/include/demo.h:6",
                           "in|struct inner|inner|true|128|4|/usr/include/demo.h:6",
                           "self|named_t *|named_t|false|256|8|/usr/include/demo.h:7",
                       }));
}

// The list order decides the result here, since several headers of the package declare the same
// names. Moving an entry changes which record survives.
TEST(DeclarationExtraction, HeadersOfOnePackage) {
    testsupport::TempDir d;
    auto headers = hdrtest::write_headers(
        d.path(), "pkg",
        {
            {"usr/include/pkg/base.h", guarded("typedef struct { int v; } base_t;\nstruct same { int s; };\n"
                                               "int base_fn(base_t *b);\n",
                                               "BASE_H")},
            {"usr/include/pkg.h", guarded("#include <pkg/base.h>\nstruct user { base_t b; };\n"
                                          "typedef base_t alias_t;\nint base_fn(base_t *b, int extra);\n",
                                          "PKG_H")},
            {"usr/include/pkg/other.h", guarded("enum same { SAME_E = 7 };\n", "OTHER_H")},
            {"usr/include/pkg/cxx.h", "namespace pkg {\nclass Thing {\npublic:\n  int v;\n};\n}\n"},
        });
    ApiCompareExecutor ex(nullptr, nullptr);
    DeclTables t = ex.extract_symbols(headers);
    std::string types;
    // Iteration follows the order in which keys were first added, not the alphabet, as the table
    // text of the first test shows. A replaced value keeps its key's place, so same stays ahead of
    // user although its enumeration arrives last.
    for (const auto& [k, v] : t.type_define) types += k + ":" + node_kind(v) + " ";
    // base.h is parsed first; pkg.h records base.h's declarations again and replaces base_fn;
    // other.h's enumeration takes the structure's place under "same"; the C++ header is skipped.
    EXPECT_EQ(types, "base_t:struct same:enum user:struct ");
    // Both headers declare base_fn with different parameters, so the extra int shows that the
    // record from pkg.h won.
    EXPECT_EQ(t.func_define.at("base_fn").dispalyname, "int base_fn(base_t *, int)");
    EXPECT_EQ(t.func_define.at("base_fn").location, "/usr/include/pkg.h:6");
    EXPECT_EQ(t.typedef_define.at("alias_t").str(),
              "BaseNodeData(d_type='', base_type=base_t, is_base=false, location=/usr/include/pkg.h:5)");
    // A type definition of an unnamed structure is filed under its name in the type table and not
    // here, whereas alias_t, which names an existing type, is filed here.
    EXPECT_FALSE(t.typedef_define.contains("base_t"));
    // std::get throws if the structure from base.h is still stored under this key, so the line
    // checks the kind as well as the location.
    EXPECT_EQ(std::get<EnumNodeData>(t.type_define.at("same")).location, "/usr/include/pkg/other.h:3");
}

// A file included once per meaning of the macro that begins a declaration (as eclib's vec.h):
// in its includer's unit the declaration has no tokens and records nothing, so the file's own
// unit, earlier in the list, gives the function, whichever unit was read first.
TEST(DeclarationExtraction, ADeclarationWithoutTokensInItsIncluderIsNotRecordedThere) {
    testsupport::TempDir d;
    auto headers = hdrtest::write_headers(d.path(), "pkg",
                                          {
                                              {"usr/include/pkg/vec.h", "scalar content(const long v);\n"},
                                              {"usr/include/pkg/vector.h",
                                               guarded("#define scalar int\n#include \"vec.h\"\n#undef scalar\n"
                                                       "#define scalar long\n#include \"vec.h\"\n",
                                                       "VECTOR_H")},
                                          });
    // With two jobs either unit may finish first, and the outcome has to be the same as with one.
    for (unsigned jobs : {1u, 2u}) {
        ApiCompareExecutor ex(nullptr, nullptr);
        ex.parse_jobs = jobs;
        DeclTables t = ex.extract_symbols(headers);
        // Stops the test before the lookups below, which would throw on an absent key.
        ASSERT_TRUE(t.func_define.contains("content")) << jobs;
        EXPECT_EQ(t.func_define.at("content").location, "/usr/include/pkg/vec.h:1") << jobs;
        EXPECT_EQ(t.func_define.at("content").dispalyname.rfind("int ", 0), 0u)
            << t.func_define.at("content").dispalyname;
    }
}

TEST(DeclarationExtraction, ParallelParsesGiveTheSequentialTables) {
    testsupport::TempDir d;
    std::vector<std::pair<std::string, std::string>> files;
    // Header i includes header (i + 5) % 12. As 5 and 12 share no factor, the chain 0, 5, 10, 3, 8
    // and so on runs through all twelve before the guards stop it, so each unit sees every
    // declaration, but in a different order. The bodies of struct shared conflict, which makes the
    // tables depend on the order in which units are merged.
    for (int i = 0; i < 12; ++i) {
        std::string n = std::to_string(i);
        std::string body = "#include <lib/h" + std::to_string((i + 5) % 12) + ".h>\n" + "typedef struct { int v" + n +
                           "; } t" + n + "_t;\n" + "struct shared { long f" + n + "; };\n" +
                           "typedef struct shared shared_" + n + ";\n" + "enum e" + n + " { E" + n + " = " + n +
                           " };\n" + "int fn" + n + "(t" + n + "_t *p, odd_t *q);\n" + "extern int var" + n + ";\n";
        files.push_back({"usr/include/lib/h" + n + ".h", guarded(body, "H" + n + "_H")});
    }
    auto headers = hdrtest::write_headers(d.path(), "par", files);
    ApiCompareExecutor ex(nullptr, nullptr);
    // One job gives the reference that the parallel runs below are held to, for the tables and for
    // the log lines.
    ex.parse_jobs = 1;
    hdrtest::LogCapture seq_logs;
    std::string sequential = dump(ex.extract_symbols(headers));
    auto seq_lines = seq_logs.lines();
    // Without this check, empty tables on both sides would compare as equal.
    EXPECT_NE(sequential.find("type t3_t => "), std::string::npos);
    // Parse threads run on the cores free in the budget: none, some, or all that were asked for.
    struct Case {
        // Threads asked for, cores in the budget, and cores already taken by someone else before
        // the call.
        unsigned jobs, cores, held;
    };
    // The cores left free are 8, 2, 1 and 0 in turn. With none free the call must still finish and
    // give the same tables.
    for (const Case c : {Case{4, 8, 0}, Case{4, 2, 0}, Case{4, 3, 2}, Case{8, 1, 1}}) {
        tool::JobBudget budget(c.cores);
        // These cores are never given back, so after the call the budget must count exactly this
        // many as taken: fewer would mean a core released twice, more a core kept.
        for (unsigned k = 0; k < c.held; ++k) ASSERT_TRUE(budget.try_take());
        ex.parse_jobs = c.jobs;
        // The executor keeps a plain pointer to a budget that lives for one round of the loop, so
        // a new one has to be set before the next extraction.
        ex.parse_budget = &budget;
        hdrtest::LogCapture par_logs;
        EXPECT_EQ(dump(ex.extract_symbols(headers)), sequential) << c.jobs << " " << c.cores << " " << c.held;
        // The order of the lines is compared too, so messages from parallel parses must come out
        // in list order.
        EXPECT_EQ(par_logs.lines(), seq_lines) << c.jobs << " " << c.cores << " " << c.held;
        EXPECT_EQ(budget.taken(), c.held) << "every core taken is given back";
    }
    // A header that cannot be read ends the call as it does one header at a time: the first in
    // list order, though headers are read side by side.
    std::vector<std::string> broken = headers;
    broken.insert(broken.begin() + 9, d / "missing-later.h");
    // Inserted after the entry at 9 so that this position is not shifted. The list ends up with
    // missing.h at index 5 and missing-later.h at index 10.
    broken.insert(broken.begin() + 5, d / "missing.h");
    tool::JobBudget budget(4);
    ex.parse_budget = &budget;
    for (unsigned jobs : {1u, 4u}) {
        ex.parse_jobs = jobs;
        // The closing quote is part of the expected text, together with the leading slash, so a
        // message naming missing-later.h does not match.
        testsupport::expect_error_containing<tool::OSError>([&] { ex.extract_symbols(broken); }, "/missing.h'",
                                                            "with " + std::to_string(jobs) + " jobs");
        // The cores must also be returned when the call ends with an exception.
        EXPECT_EQ(budget.taken(), 0u);
    }
}

TEST(DeclarationExtraction, DiagnosticsAndUnreadableEnumerators) {
    testsupport::TempDir d;
    // The package ships the forced includes, so the parse gets past them and reports the rest.
    auto headers = hdrtest::write_headers(
        d.path(), "diag",
        {
            {"usr/include/w.h", guarded("#include <unistd.h>\n#include <sys/stat.h>\n#include <sys/types.h>\n"
                                        "#warning error: boom\n"
                                        "enum __attribute__((packed)) small { SA = 1, SB };\n"
                                        "typedef enum __attribute__((packed)) { PA } packed_t;\n",
                                        "W_H")},
            {"usr/include/unistd.h", ""},
            {"usr/include/sys/stat.h", ""},
            {"usr/include/sys/types.h", ""},
        });
    ApiCompareExecutor ex(nullptr, nullptr);
    hdrtest::LogCapture logs;
    DeclTables t = ex.extract_symbols(headers);
    // The enumeration is named as its table key names it, also when a type definition names it.
    const std::string anon = "enum (unnamed at " + headers[0] + ":8:9)";
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"DEBUG error: boom", "DEBUG Please resolve these issues and try again.",
                                        "WARNING node small mem packed parser error: ",
                                        "WARNING node " + anon + " mem packed parser error: "}));
    EXPECT_TRUE(t.type_define.contains("packed_t"));
    std::string names;
    // The warning does not cost the enumeration its entry: its enumerators are still recorded, in
    // the order they are declared.
    for (const auto& [k, v] : std::get<EnumNodeData>(t.type_define.at("small")).mems) names += k + " ";
    EXPECT_EQ(names, "SA SB ");
}

TEST(DeclarationExtraction, FailuresEndTheCall) {
    testsupport::TempDir d;
    auto good = hdrtest::write_headers(d.path(), "f", {{"usr/include/a.h", guarded("int a(void);\n")}});
    ApiCompareExecutor ex(nullptr, nullptr);
    // An empty list is no error and gives empty tables.
    EXPECT_EQ(dump(ex.extract_symbols({})), "");
    // The readable header comes first, yet nothing is returned for it: one unreadable header ends
    // the whole call.
    EXPECT_THROW(ex.extract_symbols({good[0], d / "missing.h"}), tool::OSError);
}

TEST(DeclarationExtraction, SearchDirectoriesGrowOverTheParsedHeaders) {
    // second.h includes dep.h only through a macro, so it names no directory of its own: it finds
    // dep.h only through the directories of the C headers parsed before it.
    const std::string first = guarded("#include <sub/dep.h>\n", "FIRST_H");
    // Names the same file as first.h does, but as a C++ header it is not parsed, so the directory
    // it would need is not added for the headers after it.
    const std::string cxx = "#include <sub/dep.h>\nnamespace n {\nclass C {\npublic:\n  int v;\n};\n}\n";
    // The type of x shows whether dep.h was found: dep_t is then a long of 8 bytes. Otherwise the
    // name is unknown and the member falls back to an int of 4.
    const std::string second = guarded("#define DEP <sub/dep.h>\n#include DEP\nstruct s2 { dep_t x; };\n", "SECOND_H");
    const std::string dep = guarded("typedef long dep_t;\n", "DEP_H");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string member;  // d_type and size of s2.x
    };
    // The files are the same kind in each case and only their order or language differs. dep.h is
    // last throughout, so its own place in the list cannot help second.h.
    const std::vector<Case> cases = {
        {"directories of an earlier header",
         {{"usr/include/first.h", first}, {"usr/include/other/second.h", second}, {"usr/include/sub/dep.h", dep}},
         "dep_t 8"},
        {"not those of a later one",
         {{"usr/include/other/second.h", second}, {"usr/include/first.h", first}, {"usr/include/sub/dep.h", dep}},
         "int 4"},
        {"nor those of a header that is not parsed",
         {{"usr/include/cxx.h", cxx}, {"usr/include/other/second.h", second}, {"usr/include/sub/dep.h", dep}},
         "int 4"},
    };
    for (const auto& c : cases) {
        testsupport::TempDir d;
        // A new executor for each case keeps directories gathered in one from reaching the next.
        ApiCompareExecutor ex(nullptr, nullptr);
        DeclTables t = ex.extract_symbols(hdrtest::write_headers(d.path(), "inc", c.files));
        const auto& fields = std::get<StructNodeData>(t.type_define.at("s2")).fields;
        // Guards the access to the first element below.
        ASSERT_EQ(fields.size(), 1u) << c.name;
        EXPECT_EQ(fields[0].d_type + " " + std::to_string(fields[0].size), c.member) << c.name;
    }
}

// A hostile header nested as deep as it likes is parsed on the parse threads as on libclang's
// own: deeper than a plain thread's stack may hold. (The nested file is read, not walked.)
TEST(DeclarationExtraction, DeepNestingIsParsedOnTheParseThreads) {
    const size_t depth = 300000;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"usr/include/parens.h",
         guarded("int p_f(void);\nint p_v = " + std::string(depth, '(') + "1" + std::string(depth, ')') + ";\n",
                 "P_H")},
        {"usr/include/braces.h",
         guarded("struct b_s { int b; };\nint q = " + std::string(depth, '{') + "1" + std::string(depth, '}') + ";\n",
                 "B_H")},
        {"usr/include/last.h", guarded("#include <deep.h>\nint last_f(long n);\n", "L_H")},
        {"usr/include/deep.h", "int deep_fn(int " + std::string(depth, '*') + "x);\n"},
    };
    testsupport::TempDir d;
    auto headers = hdrtest::write_headers(d.path(), "deep", files);
    // Takes deep.h out of the list while leaving it on disk. It is then reached only through the
    // include in last.h.
    headers.pop_back();
    for (unsigned jobs : {1u, 3u}) {
        std::string text;
        // The thread is joined before text is read, so the checks below need no lock. An exception
        // leaving this function would end the process rather than fail the test.
        std::thread([&] {  // a thread as the program's own, of the default size
            ApiCompareExecutor ex(nullptr, nullptr);
            ex.parse_jobs = jobs;
            text = dump(ex.extract_symbols(headers));
        })
            .join();
        // p_f and b_s stand before the nested text of their headers, and last_f after the include
        // of deep.h, so neither position may be lost to the nesting.
        for (const char* name : {"func p_f", "func last_f", "type b_s"})
            EXPECT_NE(text.find(name), std::string::npos) << jobs << " " << name << "\n" << text;
        // A declaration from a file that is not in the list is not recorded, even though a listed
        // header includes it.
        EXPECT_EQ(text.find("deep_fn"), std::string::npos) << jobs;
    }
}

// A package header whose types nest deeper than any real header (a hostile one) fails on its
// own, where spelling such a type used to overflow the stack and end the process.
TEST(DeclarationExtraction, TypesNestedBeyondAnyRealHeaderFailTheirHeader) {
    // Deep enough to stop the reading; spelling such a type overflows the stack from about ten
    // times as deep.
    const size_t depth = 20000;
    std::string dims;
    // Arrays nest with a quarter of the depth used for pointers: 5000 dimensions, which must be
    // enough to be refused as well.
    for (size_t i = 0; i < depth / 4; ++i) dims += "[1]";
    // Each case puts the nested type in another place where a type gets spelled, since a limit
    // that covers parameters alone would let the others through.
    const std::pair<const char*, std::string> cases[] = {
        {"a parameter", "int deep_fn(int " + std::string(depth, '*') + "x);\n"},
        {"a result", "int " + std::string(depth, '*') + "deep_fn(void);\n"},
        {"a member", "struct deep_s { char " + std::string(depth, '*') + "m; };\n"},
        {"a type definition", "typedef long " + std::string(depth, '*') + "deep_t;\n"},
        {"a variable", "extern int deep_v" + dims + ";\n"},
    };
    // Ten pointer levels and a callback taking a pointer to an array are ordinary nesting and must
    // stay under the limit.
    const std::string ok = guarded("int ok_f(int **********p, char *(*cb)(int (*)[4]));\n", "OK_H");
    for (const auto& [what, body] : cases) {
        SCOPED_TRACE(what);
        testsupport::TempDir d;
        auto headers = hdrtest::write_headers(
            d.path(), "deep", {{"usr/include/ok.h", ok}, {"usr/include/deep.h", guarded(body, "DEEP_H")}});
        std::string text, error;
        std::thread([&] {  // a thread as the program's own, of the default size
            ApiCompareExecutor ex(nullptr, nullptr);
            ex.parse_jobs = 2;
            // Caught inside the thread, because an exception that leaves a thread's function
            // terminates the process.
            try {
                text = dump(ex.extract_symbols(headers));
            } catch (const std::exception& e) {
                error = e.what();
            }
            // Drops deep.h and asks the same executor again: a failed call must leave it usable,
            // and text holds the result of this second call.
            headers.pop_back();
            text = dump(ex.extract_symbols(headers));
        })
            .join();
        // error stays empty if the first call does not throw, so this also fails when the nested
        // type is accepted.
        EXPECT_EQ(error, "maximum recursion depth exceeded");
        EXPECT_NE(text.find("func ok_f"), std::string::npos) << text;
    }
}
