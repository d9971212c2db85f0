// sodiff on the abidemo fixture pairs, checked against Debian's abidiff run on the same objects,
// with and without debug roots, also from many threads at once; and the worker's failure paths
// through a copy of the library beside a scripted worker.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/scripted_worker.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/extract.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pyregex.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/fs/filebeside.hpp"
#include "vidadizuruvu/abidemo.hpp"
#include "vidadizuruvu/binding.hpp"

namespace {

using testsupport::TempDir;
using tool::Json;
using vidadizuruvutest::Trees;
using vidadizuruvutest::trees;

// Compares shared objects through sodiff and checks its JSON records two ways: against fixed
// expectations and against the counts of an abidiff run on the same files. The fixture pairs come
// from trees(), which unpacks them once, so tests that need to add files work on copies. Later
// tests load a separate copy of the library beside a wrapper or a scripted worker, to count worker
// starts and to provoke failures. In those the mode goes through the environment, and each answer
// must be released by the library that made it.
struct PairCase {
    const char* name;
    const char* old_so;
    const char* new_so;
    // kind and symbol of every entry, in order: with debug roots, then without
    std::vector<std::pair<std::string, std::string>> with_roots, without_roots;
};

// The entries are listed in the order the record must have. A changed signature, variable type or
// struct leaves the symbol name as it was, so without debug roots those pairs expect no entry at
// all.
const std::vector<PairCase>& pair_cases() {
    static const std::vector<PairCase> cases = {
        {"function_removed",
         "libremove.so.1",
         "libremove.so.1",
         {{"removed_func", "rm_gone"}},
         {{"removed_func", "rm_gone"}}},
        {"signature_changed", "libsig.so.1", "libsig.so.2", {{"changed_func", "sig_fn"}}, {}},
        {"variable_type_changed", "libvar.so.1", "libvar.so.1", {{"changed_var", "var_value"}}, {}},
        {"additions_only",
         "libadd-1.0.so",
         "libadd-2.0.so",
         {{"added_func", "add_more"}, {"added_var", "add_var"}},
         {{"added_func", "add_more"}, {"added_var", "add_var"}}},
        {"struct_behind_pointer", "libstruct.so.1", "libstruct.so.1", {{"changed_func", "cfg_get"}}, {}},
        {"versioned_symbol",
         "libver.so.1",
         "libver.so.1",
         {{"removed_func", "ver_fn@@VER_1"}},
         {{"removed_func", "ver_fn@@VER_1"}}},
    };
    return cases;
}

// The position is used as a number throughout: it is the index into rettotal, functions at 0 to 2
// and variables at 3 to 5, and k % 3 tells removed (0), changed (1) and added (2) apart.
const std::array<std::string, 6> kKinds = {"removed_func", "changed_func", "added_func",
                                           "removed_var",  "changed_var",  "added_var"};

/// The six counts of abidiff's summary; removed and added include the symbols no debug info
/// describes.
std::array<long, 6> abidiff_totals(const std::string& old_so, const std::string& old_root, const std::string& new_so,
                                   const std::string& new_root) {
    tool::Argv cmd = {"abidiff"};
    // An empty root leaves the option out, so abidiff then runs without a debug root, just as
    // sodiff is asked to.
    if (!old_root.empty()) cmd.insert(cmd.end(), {"--d1", old_root});
    if (!new_root.empty()) cmd.insert(cmd.end(), {"--d2", new_root});
    cmd.insert(cmd.end(), {old_so, new_so});
    auto r = tool::run_process(cmd);
    EXPECT_LT(r.status, 16) << r.err;  // 1 error, 2 usage; 4, 8 and 12 report changes
    // The status is a set of bits. 12 is 4 + 8 and passes both checks, while 5 is 4 + 1 and fails
    // this one though it is below 16.
    EXPECT_EQ(r.status & 3, 0) << r.err;
    // The "filtered out" parts are optional and not captured, so the three counts are groups 2, 3
    // and 4 whether or not abidiff filtered anything.
    static const tool::PyRegex decls(
        "(Functions|Variables) changes summary: (\\d+) Removed(?: \\(\\d+ filtered out\\))?, (\\d+) Changed"
        "(?: \\(\\d+ filtered out\\))?, (\\d+) Added");
    // Symbol lines have no Changed count, so here group 3 is already the Added one.
    static const tool::PyRegex syms("(Function|Variable) symbols changes summary: (\\d+) Removed"
                                    "(?: \\(\\d+ filtered out\\))?, (\\d+) Added");
    // Starts at zero, since a summary line that abidiff does not print must count as no change.
    std::array<long, 6> t{};
    for (const std::string& line : tool::py_splitlines(r.out)) {
        if (auto m = decls.match(line)) {
            size_t base = (*m)[1] == "Functions" ? 0 : 3;
            // Adds rather than assigns, because the declaration line and the symbol line of the
            // same side both count towards one total.
            for (size_t i = 0; i < 3; ++i) t[base + i] += std::stol((*m)[2 + i]);
        } else if (auto m2 = syms.match(line)) {
            // "Function symbols changes summary: 1 Removed, 2 Added" adds 1 to t[0] and 2 to t[2];
            // the same line for Variable goes to t[3] and t[5].
            size_t base = (*m2)[1] == "Function" ? 0 : 3;
            t[base] += std::stol((*m2)[2]);
            t[base + 2] += std::stol((*m2)[3]);
        }
    }
    return t;
}

// Reduces each entry to the two fields the case tables list. An entry has six: kind, file, symbol,
// old definition, new definition and report.
std::vector<std::pair<std::string, std::string>> kinds_and_symbols(const Json& rec) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : rec["retdata"]) out.emplace_back(e[0].get<std::string>(), e[2].get<std::string>());
    return out;
}

/// The record's own invariants: counts per kind, kinds in order, symbols sorted within a kind,
/// the absent side's definition empty.
void check_shape(const Json& rec, const std::string& old_name, const std::string& new_name, bool debug) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_EQ(rec["retcode"], 0) << rec.dump();
    std::array<long, 6> counted{};
    size_t last_kind = 0;
    std::string last_symbol;
    for (const auto& e : rec["retdata"]) {
        ASSERT_EQ(e.size(), 6u);
        // An unknown kind makes find return the end, which gives k = 6 and is caught by the next
        // check before k is used as an index.
        size_t k = std::find(kKinds.begin(), kKinds.end(), e[0].get<std::string>()) - kKinds.begin();
        ASSERT_LT(k, 6u) << e.dump();
        ASSERT_GE(k, last_kind) << "kinds out of order";
        // Symbols are sorted only within a kind; the first symbol of a new kind may sort before
        // the last one of the kind before it.
        if (k == last_kind) {
            EXPECT_LE(last_symbol, e[2].get<std::string>()) << "symbols out of order";
        }
        last_kind = k;
        last_symbol = e[2].get<std::string>();
        ++counted[k];
        std::string file = e[1];
        // With debug information the file is the C source of the declaration. Without it there is
        // only the object's name: the new one for added entries, the old one for all others.
        if (debug) {
            EXPECT_TRUE(file.size() > 2 && file.substr(file.size() - 2) == ".c") << file;
        } else {
            EXPECT_EQ(file, k % 3 == 2 ? new_name : old_name);
        }
        // A removed symbol has no new definition and an added one no old definition, and their
        // report is just that word. A changed entry must carry some report text.
        if (k % 3 == 0) {
            EXPECT_EQ(e[4], "") << e.dump();
            EXPECT_EQ(e[5], "removed");
        } else if (k % 3 == 2) {
            EXPECT_EQ(e[3], "") << e.dump();
            EXPECT_EQ(e[5], "added");
        } else {
            EXPECT_FALSE(e[5].get<std::string>().empty());
        }
    }
    // The totals must agree with the entries listed, so no entry may be dropped or counted twice.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(rec["rettotal"][i], counted[i]) << kKinds[i];
}

TEST(SodiffTest, FixturePairsEqualAbidiffWithAndWithoutDebugRoots) {
    const Trees& t = trees();
    for (const PairCase& c : pair_cases()) {
        for (bool debug : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (debug ? " with roots" : " without roots"));
            std::string old_so = t.old_lib + c.old_so, new_so = t.new_lib + c.new_so;
            // An empty root stands for "no debug information" in both sodiff and abidiff_totals.
            std::string old_root = debug ? t.old_root : "", new_root = debug ? t.new_root : "";
            auto rec = vidadizuruvu::sodiff(old_so, old_root, new_so, new_root);
            ASSERT_TRUE(rec);
            check_shape(*rec, c.old_so, c.new_so, debug);
            EXPECT_EQ(kinds_and_symbols(*rec), debug ? c.with_roots : c.without_roots);
            // The tables fix kinds and symbols by hand; abidiff's own counts guard against a table
            // and sodiff being wrong in the same way.
            auto expected = abidiff_totals(old_so, old_root, new_so, new_root);
            for (size_t i = 0; i < 6; ++i) EXPECT_EQ((*rec)["rettotal"][i], expected[i]) << kKinds[i];
        }
    }
}

/// The altdebug builds: the target's debug file refers to an alternate file nobody ships.
struct AltTrees {
    TempDir dir{"altdebug"};
    std::string old_so, new_so, old_root, new_root;
    AltTrees() {
        // Unpacks one package into its own subfolder and returns that folder, to which the path
        // inside the package is then appended.
        auto unpack = [&](const std::string& rpm, const std::string& sub) {
            tool::extract_rpm_payload(testsupport::fixture_rpm(rpm, "abialtdebug"), dir / sub);
            return dir / sub;
        };
        old_so = unpack("altdebug-1.0-1.ov1.x86_64.rpm", "old") + "/usr/lib64/libaltdebug.so.1";
        new_so = unpack("altdebug-2.0-1.ov1.x86_64.rpm", "new") + "/usr/lib64/libaltdebug.so.1";
        old_root = unpack("altdebug-debuginfo-1.0-1.ov1.x86_64.rpm", "olddbg") + "/usr/lib/debug";
        new_root = unpack("altdebug-debuginfo-2.0-1.ov1.x86_64.rpm", "newdbg") + "/usr/lib/debug";
    }
};

TEST(SodiffTest, UnreadableDebugInformationComparesTheSymbolTablesOfBoth) {
    AltTrees t;
    // What abidiff reports for the objects without debug information.
    const std::array<long, 6> expected = abidiff_totals(t.old_so, "", t.new_so, "");
    // Fixes the reference itself: two functions and one variable removed, one of each added.
    // Without this, an abidiff that found nothing would let empty records pass below.
    ASSERT_EQ(expected, (std::array<long, 6>{2, 0, 1, 1, 0, 1}));
    // The record without debug roots is kept to compare the fallback's entries with later.
    auto plain = vidadizuruvu::sodiff(t.old_so, "", t.new_so, "");
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["retmsg"], "");

    struct Case {
        const char* name;
        std::string old_so, old_root, new_so, new_root, unreadable;
    } cases[] = {
        {"target unreadable", t.old_so, t.old_root, t.new_so, t.new_root, t.new_so},
        // Reversed: the origin's debug file is the unreadable one; removed and added swap.
        {"origin unreadable", t.new_so, t.new_root, t.old_so, t.old_root, t.new_so},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = vidadizuruvu::sodiff(c.old_so, c.old_root, c.new_so, c.new_root);
        ASSERT_TRUE(rec);
        // Passes debug as false although roots were given: after the fallback the entries name the
        // library and not a source file.
        check_shape(*rec, "libaltdebug.so.1", "libaltdebug.so.1", false);
        // Both cases name t.new_so, once as the new object and once as the old: the message
        // follows the unreadable object, not its place in the call.
        EXPECT_EQ((*rec)["retmsg"],
                  "compared without debug information: " + c.unreadable + ": could not find alternate debug info");
        std::array<long, 6> got{};
        for (size_t i = 0; i < 6; ++i) got[i] = (*rec)["rettotal"][i];
        // Only the first case has the objects in the order the reference was taken in.
        if (c.old_so == t.old_so) {
            EXPECT_EQ(got, expected);
            // Entry for entry what the objects give without any debug root.
            EXPECT_EQ((*rec)["retdata"], (*plain)["retdata"]);
        } else {
            // Reversing the objects swaps removed and added within functions and within variables:
            // {2, 0, 1, 1, 0, 1} becomes {1, 0, 2, 1, 0, 1}.
            EXPECT_EQ(got, (std::array<long, 6>{expected[2], 0, expected[0], expected[5], 0, expected[3]}));
        }
    }
    // The readable side alone keeps its debug information: no message.
    auto readable = vidadizuruvu::sodiff(t.old_so, t.old_root, t.old_so, t.old_root);
    ASSERT_TRUE(readable);
    EXPECT_EQ((*readable)["retmsg"], "");
}

// An object without DWARF is read by libabigail's CTF reader when a CTF archive lies beside it or
// in its debug root; that reader aborts on this damaged one, so the answer tells which reader ran.
TEST(SodiffTest, CtfArchiveBesideAnObjectSendsItToTheCtfReader) {
    TempDir dir("ctfa");
    const std::string lib = "libremove.so.1";
    // Separate folders let both objects keep the same file name, and "root" serves as a debug root
    // holding nothing but the archive.
    for (const char* side : {"a", "b", "root"}) std::filesystem::create_directories(dir / side);
    const std::string old_so = dir / ("a/" + lib), new_so = dir / ("b/" + lib);
    // Works on copies, because an archive placed beside the objects of trees() would also reach
    // the other tests that share them.
    std::filesystem::copy_file(trees().old_lib + lib, old_so);
    std::filesystem::copy_file(trees().new_lib + lib, new_so);

    // Taken before any archive exists, this is the answer both cases must still arrive at.
    auto plain = vidadizuruvu::sodiff(old_so, "", new_so, "");
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["retmsg"], "");
    EXPECT_EQ(kinds_and_symbols(*plain),
              (std::vector<std::pair<std::string, std::string>>{{"removed_func", "rm_gone"}}));

    struct Case {
        const char* name;
        std::string archive, root;
    } cases[] = {
        {"beside the object", old_so + ".ctfa", ""},
        {"in the debug root", dir / ("root/" + lib + ".ctfa"), dir / "root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content is deliberately no archive, so the CTF reader fails on it if it is chosen.
        tool::fs::write_replacing(c.archive, "not a CTF archive\n", 0644);
        auto rec = vidadizuruvu::sodiff(old_so, c.root, new_so, "");
        // Removed before the checks, so the second case finds an archive in the debug root alone.
        std::filesystem::remove(c.archive);
        ASSERT_TRUE(rec);
        // The reader's crash is not a failed comparison: the symbol tables still give a full
        // record, and retmsg tells why they were used.
        EXPECT_EQ((*rec)["retcode"], 0);
        const std::string msg = (*rec)["retmsg"];
        EXPECT_TRUE(msg.starts_with("compared without debug information: " + old_so + ": worker ended by signal"))
            << msg;
        // The entries must be the same as without the archive; only the message differs.
        EXPECT_EQ(kinds_and_symbols(*rec), kinds_and_symbols(*plain));
    }
}

TEST(SodiffTest, ChangedEntriesCarryBothDefinitionsAndLibabigailsReport) {
    const Trees& t = trees();
    auto rec = vidadizuruvu::sodiff(t.old_lib + "libsig.so.1", t.old_root, t.new_lib + "libsig.so.2", t.new_root);
    ASSERT_TRUE(rec);
    // This pair has a single entry, the changed sig_fn, so index 0 is the one meant.
    const Json& e = (*rec)["retdata"][0];
    EXPECT_EQ(e[3], "function long int sig_fn(int)");
    EXPECT_EQ(e[4], "function long int sig_fn(long int, int)");
    EXPECT_NE(e[5].get<std::string>().find("parameter 2 of type 'int' was added"), std::string::npos) << e[5];
    // The record must stay on one line, so line breaks within the report have to be escaped.
    EXPECT_EQ(tool::json_dumps(*rec).find('\n'), std::string::npos);

    auto st = vidadizuruvu::sodiff(t.old_lib + "libstruct.so.1", t.old_root, t.new_lib + "libstruct.so.1", t.new_root);
    ASSERT_TRUE(st);
    // The function's own signature reads the same on both sides here, so the report has to name
    // the struct behind the pointer.
    EXPECT_NE((*st)["retdata"][0][5].get<std::string>().find("struct cfg"), std::string::npos);
}

TEST(SodiffTest, EightThreadsAtOnceGiveTheSequentialAnswers) {
    const Trees& t = trees();
    struct Call {
        std::string old_so, old_root, new_so, new_root;
    };
    // Each of the six pairs is called with and without roots, which makes twelve calls.
    std::vector<Call> calls;
    for (const PairCase& c : pair_cases()) {
        calls.push_back({t.old_lib + c.old_so, t.old_root, t.new_lib + c.new_so, t.new_root});
        calls.push_back({t.old_lib + c.old_so, "", t.new_lib + c.new_so, ""});
    }
    // The answers taken one after another, before any thread starts, are what the threads must
    // reproduce.
    std::vector<std::string> sequential;
    for (const Call& c : calls)
        sequential.push_back(tool::json_dumps(*vidadizuruvu::sodiff(c.old_so, c.old_root, c.new_so, c.new_root)));
    // One list per thread, all made beforehand, so the threads never write to the same list and
    // need no lock.
    std::vector<std::vector<std::string>> seen(8);
    std::vector<std::thread> threads;
    for (size_t th = 0; th < 8; ++th)
        threads.emplace_back([&, th] {
            for (size_t i = 0; i < calls.size(); ++i) {
                // With twelve calls, thread 3 makes call (10 + 3) % 12 = 1 at its step 10.
                // Different comparisons thus overlap, and the check below uses the same sum to
                // find the matching answer.
                const Call& c = calls[(i + th) % calls.size()];  // each thread starts elsewhere
                auto rec = vidadizuruvu::sodiff(c.old_so, c.old_root, c.new_so, c.new_root);
                // A missing record is noted as "None", so it shows up as a mismatch instead of
                // being dereferenced within a thread.
                seen[th].push_back(rec ? tool::json_dumps(*rec) : "None");
            }
        });
    for (auto& th : threads) th.join();
    for (size_t th = 0; th < 8; ++th)
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(seen[th][i], sequential[(i + th) % calls.size()]) << "thread " << th << " call " << i;
}

TEST(SodiffTest, UnreadableOrNonElfObjectsFailNamingTheObject) {
    const Trees& t = trees();
    TempDir tmp("sodiff");
    testsupport::write_file(tmp / "notes.so", "plain text\n");
    ASSERT_EQ(::mkfifo((tmp / "fifo.so").c_str(), 0644), 0);  // no writer: opening it must not wait
    // named is the path the message has to contain, which is always that of the object that cannot
    // be read, not of its readable partner.
    struct Case {
        const char* name;
        std::string old_so, new_so, named;
    } cases[] = {
        {"old missing", tmp / "missing.so.1", t.new_lib + "libremove.so.1", tmp / "missing.so.1"},
        {"new not ELF", t.old_lib + "libremove.so.1", tmp / "notes.so", tmp / "notes.so"},
        {"old is a directory", tmp.path(), t.new_lib + "libremove.so.1", tmp.path()},
        {"new is a FIFO", t.old_lib + "libremove.so.1", tmp / "fifo.so", tmp / "fifo.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = vidadizuruvu::sodiff(c.old_so, "", c.new_so, "");
        ASSERT_TRUE(rec);
        // A comparison that cannot be made still gives a record: retcode 1 with all counts zero
        // and no entries, not an empty optional.
        EXPECT_EQ((*rec)["retcode"], 1);
        EXPECT_NE((*rec)["retmsg"].get<std::string>().find(c.named), std::string::npos) << (*rec)["retmsg"];
        EXPECT_EQ((*rec)["rettotal"], Json::array({0, 0, 0, 0, 0, 0}));
        EXPECT_EQ((*rec)["retdata"], Json::array());
    }
}

TEST(SodiffTest, PathsThatAreNotUtf8KeepTheRecordReadable) {
    const Trees& t = trees();
    TempDir tmp("sodiff");
    // The byte 0xFF cannot occur in UTF-8, yet it is legal in a Linux file name.
    std::string odd = tmp / "libremove\xff.so.1";
    std::filesystem::copy_file(t.old_lib + "libremove.so.1", odd);
    auto rec = vidadizuruvu::sodiff(odd, "", t.new_lib + "libremove.so.1", "");
    ASSERT_TRUE(rec);
    ASSERT_EQ((*rec)["retcode"], 0);
    // Each such byte appears as U+FFFD, so the record stays valid JSON. The file itself was still
    // opened by its real name, as retcode 0 shows.
    EXPECT_EQ((*rec)["retdata"][0][1], "libremove\ufffd.so.1");

    // The same replacement has to hold in the message of a failure, where the path is quoted.
    auto missing = vidadizuruvu::sodiff(tmp / "gone\xfe.so", "", odd, "");
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)["retcode"], 1);
    EXPECT_NE((*missing)["retmsg"].get<std::string>().find("gone\ufffd.so"), std::string::npos);
}

// The comparison, its release and the hand-over of its workers to the program's interrupt: none
// of the library's own copy of tool/ is seen from outside.
TEST(SodiffTest, LibraryExportsOnlyItsOwnFunctions) {
    auto r = tool::run_process({"nm", "-D", "--defined-only", VIDADIZURUVU_LIBRARY});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const std::string& line : tool::py_splitlines(r.out)) {
        auto parts = tool::py_split(line);
        // A defined symbol is listed as address, type and name, so lines with any other number of
        // fields are skipped.
        if (parts.size() == 3) names.push_back(parts[2]);
    }
    // nm sorts by name, so the list can be compared as it stands. A new export has to be added
    // here in its sorted place.
    EXPECT_EQ(names, (std::vector<std::string>{"sodiff", "sodiff_free", "sodiff_track_children"}));
}

/// A copy of the library beside a wrapper that notes each start of the real worker.
struct CountedWorker {
    // Holds the library copy, the wrapper and the "starts" file that the wrapper appends to.
    TempDir dir{"countedworker"};
    void* handle = nullptr;
    char* (*call)(const char*, const char*, const char*, const char*) = nullptr;
    void (*release)(char*) = nullptr;
    CountedWorker() {
        std::filesystem::copy_file(VIDADIZURUVU_LIBRARY, dir / "libvidadizuruvu.so.0");
        // The wrapper notes its arguments and then uses exec, so the real worker takes over the
        // same process with its arguments and streams untouched.
        testsupport::write_file(dir / "vidadizuruvu-worker",
                                "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/starts\"\nexec " +
                                    std::string(VIDADIZURUVU_WORKER) + " \"$@\"\n",
                                0755);
        // Loaded by its full path, the copy is a library of its own next to the one the program
        // uses, so its workers are counted apart.
        handle = ::dlopen((dir / "libvidadizuruvu.so.0").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(::dlerror());
        // Looked up by name from this handle, so the calls go to the copy and not to the program's
        // own library.
        call = reinterpret_cast<decltype(call)>(::dlsym(handle, "sodiff"));
        release = reinterpret_cast<decltype(release)>(::dlsym(handle, "sodiff_free"));
    }
    // Copies the answer before handing it back to the release function of the same copy, which
    // owns the way it was allocated. A null answer becomes "None".
    std::string sodiff(const std::string& a, const std::string& ra, const std::string& b, const std::string& rb) {
        char* answer = call(a.c_str(), ra.c_str(), b.c_str(), rb.c_str());
        std::string text = answer ? answer : "None";
        if (answer) release(answer);
        return text;
    }
    // One line for each start, made up of the arguments the worker was given.
    std::vector<std::string> starts() { return tool::py_splitlines(testsupport::read_file(dir / "starts")); }
};

TEST(SodiffTest, CallsShareTheWorkersStartedOnceEachAndKeepTheirAnswers) {
    // libabigail is loaded when a worker starts: one start serves every later call, whatever
    // each call's answer, and the answers are those of the program's own library.
    const Trees& t = trees();
    CountedWorker counted;
    for (const PairCase& c : pair_cases()) {
        SCOPED_TRACE(c.name);
        const std::string old_so = t.old_lib + c.old_so, new_so = t.new_lib + c.new_so;
        // The real worker runs behind the wrapper, so both libraries must give the same text byte
        // for byte.
        EXPECT_EQ(counted.sodiff(old_so, t.old_root, new_so, t.new_root),
                  tool::json_dumps(*vidadizuruvu::sodiff(old_so, t.old_root, new_so, t.new_root)));
        // A failing call is mixed in on purpose: an answer with retcode 1 must not cost the
        // running worker either.
        EXPECT_EQ(counted.sodiff(old_so, "", t.new_lib + "missing.so", ""),
                  tool::json_dumps(*vidadizuruvu::sodiff(old_so, "", t.new_lib + "missing.so", "")));
    }
    // Twelve calls one after another, six of them failing, and still a single line in "starts".
    EXPECT_EQ(counted.starts(), std::vector<std::string>{"--serve"});

    // Calls at once need workers at once: at most one start per call running beside another.
    std::vector<std::thread> threads;
    // One slot for each thread, which keeps the last of its three answers.
    std::vector<std::string> seen(4);
    for (size_t th = 0; th < 4; ++th)
        threads.emplace_back([&, th] {
            for (int k = 0; k < 3; ++k)
                seen[th] = counted.sodiff(t.old_lib + "libremove.so.1", "", t.new_lib + "libremove.so.1", "");
        });
    for (auto& th : threads) th.join();
    for (const std::string& answer : seen)
        EXPECT_EQ(answer, tool::json_dumps(*vidadizuruvu::sodiff(t.old_lib + "libremove.so.1", "",
                                                                 t.new_lib + "libremove.so.1", "")));
    // Four threads make twelve calls, but at most four run at once. The file still holds the start
    // from the first half, whose worker is reused, so that one counts among the four.
    EXPECT_LE(counted.starts().size(), 4u);
}

/// A copy of the library beside a scripted worker whose behaviour FAKE_WORKER_MODE picks.
class FakeWorkerTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so all tests share one loaded copy of the library and any
    // server it keeps running between calls.
    static void SetUpTestSuite() {
        dir_ = new TempDir("fakeworker");
        // The arguments reach the script as old object, old root, new object, new root and, on the
        // second try, --symbols-only, which is why it tests $5. $PPID is the serving worker that
        // started it.
        testsupport::scripted_library(
            dir_->path(), VIDADIZURUVU_LIBRARY, SCRIPTED_WORKER,
            "#!/bin/sh\n"
            "case \"$FAKE_WORKER_MODE\" in\n"
            "  signal) kill -SEGV $$ ;;\n"
            "  garbage) echo 'not a record'; exit 0 ;;\n"
            "  fail) echo 'first line' >&2; echo 'the reason' >&2; exit 4 ;;\n"
            "  abort) if [ \"$5\" = --symbols-only ]; then\n"
            "      printf '{\"retcode\": 0, \"retmsg\": \"\", \"rettotal\": [1, 0, 0, 0, 0, 0], "
            "\"retdata\": [[\"removed_func\", \"a.so\", \"f\", \"f\", \"\", \"removed\"]]}'\n"
            "    else echo \"reading the debug information of $1\" >&2;\n"
            "      echo \"reading the debug information of $3\" >&2; kill -ABRT $$; fi ;;\n"
            "  abortall) echo \"reading the debug information of $1\" >&2; kill -ABRT $$ ;;\n"
            "  server) printf '{\"retcode\": 0, \"retmsg\": \"%s\", \"rettotal\": "
            "[0, 0, 0, 0, 0, 0], \"retdata\": []}' $PPID ;;\n"
            "  killserver) kill -KILL $PPID; sleep 5 ;;\n"
            "  block) echo \"reading the debug information of $3\" >&2; exec sleep 600 ;;\n"
            "  env) printf '{\"retcode\": 0, \"retmsg\": \"%s|%s\", \"rettotal\": "
            "[0, 0, 0, 0, 0, 0], \"retdata\": []}' \"${DEBUGINFOD_URLS-unset}\" \"$KEEP_ME\" ;;\n"
            "esac\n");
        // RTLD_LOCAL keeps the copy's functions out of the program's symbol lookup; they are
        // reached only through the two pointers below.
        handle_ = ::dlopen((*dir_ / "libvidadizuruvu.so.0").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(handle_) << ::dlerror();
        call_ = reinterpret_cast<decltype(call_)>(::dlsym(handle_, "sodiff"));
        free_ = reinterpret_cast<decltype(free_)>(::dlsym(handle_, "sodiff_free"));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Makes one comparison with the script in the given mode. The mode is set for this call alone,
    // yet it also reaches a server started by an earlier call, so tests can change modes between
    // calls.
    static std::optional<Json> run(const char* mode) {
        ::setenv("FAKE_WORKER_MODE", mode, 1);
        // Neither file exists; the script only repeats the names, so they serve to tell the
        // objects apart in messages.
        char* answer = call_("a.so", "", "b.so", "");
        ::unsetenv("FAKE_WORKER_MODE");
        if (!answer) return std::nullopt;
        Json rec = tool::json_loads(answer);
        // Released only after parsing, since the parser reads from the library's memory.
        free_(answer);
        return rec;
    }
    // Static, because the suite set-up fills them before any test object exists.
    static inline TempDir* dir_ = nullptr;
    static inline void* handle_ = nullptr;
    static inline char* (*call_)(const char*, const char*, const char*, const char*) = nullptr;
    static inline void (*free_)(char*) = nullptr;
};

TEST_F(FakeWorkerTest, WorkerFailuresBecomeFailureRecords) {
    // Exit status 0 does not count as success when the output is no record ("garbage"), and of the
    // two lines on stderr only the last becomes the reason ("fail").
    struct Case {
        const char* mode;
        std::string message;
    } cases[] = {
        {"signal", "worker ended by signal 11"},
        {"garbage", "worker failed with exit status 0"},
        {"fail", "worker failed with exit status 4: the reason"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto rec = run(c.mode);
        ASSERT_TRUE(rec);
        // The whole text is compared, which also fixes the order of the fields and the empty
        // totals.
        EXPECT_EQ(tool::json_dumps(*rec), "{\"retcode\": 1, \"retmsg\": \"" + c.message +
                                              "\", \"rettotal\": [0, 0, 0, 0, 0, 0], \"retdata\": []}");
    }
}

TEST_F(FakeWorkerTest, WorkerKilledReadingDebugInformationIsAskedForTheSymbolTables) {
    // The object being read when libabigail ended the worker is named; the second run's record
    // is the answer.
    auto rec = run("abort");
    ASSERT_TRUE(rec);
    // The script reports reading a.so and then b.so before it aborts, so the last one reported is
    // blamed. The entries can only come from the second run, the one given --symbols-only.
    EXPECT_EQ(tool::json_dumps(*rec),
              "{\"retcode\": 0, \"retmsg\": \"compared without debug information: b.so: worker ended by signal 6\", "
              "\"rettotal\": [1, 0, 0, 0, 0, 0], \"retdata\": [[\"removed_func\", \"a.so\", \"f\", \"f\", \"\", "
              "\"removed\"]]}");
    // When the second run fails too, the first failure is the answer.
    rec = run("abortall");
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["retcode"], 1);
    // The message is the plain one: no "compared without debug information", since no such
    // comparison succeeded.
    EXPECT_EQ((*rec)["retmsg"], "worker ended by signal 6");
}

TEST_F(FakeWorkerTest, CrashEndsOnlyItsOwnComparison) {
    // Each comparison runs in a process of its own below the serving worker: one killed by a
    // signal leaves the server to answer the next call.
    auto before = run("server");
    ASSERT_TRUE(before);
    // In this mode the message is the process id of the script's parent, which identifies the
    // server.
    const std::string server = (*before)["retmsg"];
    // The comparison is therefore not a direct child of the test program but has a server in
    // between.
    EXPECT_NE(server, std::to_string(::getpid()));
    auto crashed = run("signal");
    ASSERT_TRUE(crashed);
    EXPECT_EQ((*crashed)["retmsg"], "worker ended by signal 11");
    auto after = run("server");
    ASSERT_TRUE(after);
    // The same process id before and after the crash shows the server was kept and not merely
    // replaced.
    EXPECT_EQ((*after)["retmsg"], server);
}

TEST_F(FakeWorkerTest, ServerKilledFromOutsideIsReplaced) {
    // The call is tried once more on a new server; when that one is killed too, the call fails
    // naming how, and the next call gets a server of its own again.
    auto rec = run("killserver");
    ASSERT_TRUE(rec);
    // The signal named is the one that ended the server. The script, which would sleep for five
    // seconds, never gives an answer of its own.
    EXPECT_EQ(tool::json_dumps(*rec), "{\"retcode\": 1, \"retmsg\": \"worker ended by signal 9\", "
                                      "\"rettotal\": [0, 0, 0, 0, 0, 0], \"retdata\": []}");
    auto next = run("server");
    ASSERT_TRUE(next);
    // Two lost servers in a row must leave nothing behind that makes the next call fail.
    EXPECT_EQ((*next)["retcode"], 0);
}

TEST_F(FakeWorkerTest, ComparisonThatDoesNotEndFailsAtItsBound) {
    // A comparison blocked for good (a FIFO, a libabigail loop) is killed at the bound and fails
    // as an unreadable object does, without a second try by the symbol tables; its server stays.
    auto server = run("server");
    ASSERT_TRUE(server);
    ::setenv("TARNIXER_ABI_TIMEOUT_SECONDS", "1", 1);
    // The script would sleep for 600 seconds. It has also reported reading b.so, which after a
    // crash leads to a second run by the symbol tables, but must not do so after a timeout.
    auto rec = run("block");
    ::unsetenv("TARNIXER_ABI_TIMEOUT_SECONDS");
    ASSERT_TRUE(rec);
    EXPECT_EQ(tool::json_dumps(*rec), "{\"retcode\": 1, \"retmsg\": \"comparing a.so with b.so did not end within 1 "
                                      "seconds\", \"rettotal\": [0, 0, 0, 0, 0, 0], \"retdata\": []}");
    auto after = run("server");
    ASSERT_TRUE(after);
    // An unchanged process id shows that only the blocked comparison was killed.
    EXPECT_EQ((*after)["retmsg"], (*server)["retmsg"]);
}

TEST_F(FakeWorkerTest, WorkerNeverSeesDebuginfodUrls) {
    ::setenv("DEBUGINFOD_URLS", "https://debuginfod.example.org", 1);
    ::setenv("KEEP_ME", "kept", 1);
    // The script prints "unset" only when the variable is absent; one that is set but empty would
    // print nothing. KEEP_ME shows that the rest of the environment still gets through.
    auto rec = run("env");
    ::unsetenv("DEBUGINFOD_URLS");
    ::unsetenv("KEEP_ME");
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["retmsg"], "unset|kept");
}

TEST_F(FakeWorkerTest, NullArgumentGivesNoAnswer) {
    // Tried for the first path and for the last debug root. Null comes back instead of a failure
    // record, so a caller has to check for it before reading or releasing the answer.
    EXPECT_EQ(call_(nullptr, "", "b.so", ""), nullptr);
    EXPECT_EQ(call_("a.so", "", "b.so", nullptr), nullptr);
}

}  // namespace
