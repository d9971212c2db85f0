// BinCompare over fixture package pairs: the check depth of every kind of pair, the result keys
// of each depth in both modes, what is unpacked and released, the error rules of depth 2 and
// parallel pairs equal to one-by-one runs.
#include "executor/exediff.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "executor/exediff_support.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"
#include "tool/mapping.hpp"
#include "vidadizuruvu/binding.hpp"

namespace {

using executor::BinCompare;
using executor::RpmPtr;
using exediff_test::entries;
using exediff_test::package;
using testsupport::TempDir;
using tool::Json;

// Fixture files: (file, repository).
struct Fixture {
    const char* file;
    const char* repo;
};
// The levels of abidemo, fdiff, fdiff-bare and fixture-hello come from the group that
// FixtureDataTest's data directory adds; changing them there changes the depths expected below.
const Fixture kAbidemo1{"abidemo-1.0-1.ov1.x86_64.rpm", "abidiff"};  // level 2, shared objects
const Fixture kAbidemo2{"abidemo-2.0-1.ov1.x86_64.rpm", "abidiff"};
const Fixture kFdiff1{"fdiff-1.0-1.ov1.x86_64.rpm", "treediff"};  // level 3, commands and more
const Fixture kFdiff2{"fdiff-2.0-1.ov2.x86_64.rpm", "treediff"};
const Fixture kBare{"fdiff-bare-1.0-1.ov1.noarch.rpm", "treediff"};         // level 3, nothing to dispatch
const Fixture kHello{"fixture-hello-0.9-1.ov1.x86_64.rpm", "base"};         // level "NA"
const Fixture kKernel1{"kernel-devel-6.6.0-14.ov1.x86_64.rpm", "exediff"};  // level "NA"
const Fixture kKernel2{"kernel-devel-6.6.0-15.ov2.x86_64.rpm", "exediff"};

// A missing fixture becomes a null package, which is how BinCompare is told that a side is absent.
RpmPtr make(const std::optional<Fixture>& f, const std::string& work) {
    return f ? package(f->file, f->repo, work) : nullptr;
}

// Keys come in the mapping's own iteration order, so comparing with a list checks their order as
// well as their presence.
std::vector<std::string> keys(const Json& mapping) {
    std::vector<std::string> out;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) out.push_back(it.key());
    return out;
}

/// `text` with every unpack directory name (random by design) replaced by "<unpack>".
std::string without_unpack_dirs(std::string text) {
    const std::string mark = "__rpm__";
    // Each pass cuts from the last slash before the mark through the end of the mark:
    // "/w/x7__rpm__/etc" becomes "/w/<unpack>/etc". Whatever follows the mark is kept.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        const size_t start = text.rfind('/', at) + 1;
        text.replace(start, at + mark.size() - start, "<unpack>");
        // Resumes behind the 8 characters just written, so the next search starts in text not yet
        // handled.
        at = start + 8;
    }
    return text;
}

class ExediffTest : public exediff_test::FixtureDataTest {
protected:
    // Done here rather than at the end of a test body, because a failed ASSERT leaves the body
    // early and the canned answer would then reach later tests.
    void TearDown() override { ::unsetenv("STUB_SODIFF_ANSWER"); }

    /// A copy of abidemo 2.0 whose last quarter is overwritten: its payload cannot be unpacked.
    std::string broken_target() const {
        // Placed beside the working directory, not in it, since the tests expect that directory to
        // be empty after a comparison.
        const std::string broken = work.path() + "-broken.rpm";
        std::filesystem::copy_file(testsupport::fixture_rpm(kAbidemo2.file, kAbidemo2.repo), broken,
                                   std::filesystem::copy_options::overwrite_existing);
        const auto size = std::filesystem::file_size(broken);
        // Opening for reading as well as writing keeps the existing bytes; output mode alone would
        // truncate the file.
        std::fstream f(broken, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size * 3 / 4));
        // The same rounded quotient gives the start and the length, so the file size does not
        // change: 10 bytes mean a seek to 7 and 3 bytes written.
        f << std::string(size - size * 3 / 4, '\xff');
        return broken;
    }

    // googletest builds a new fixture object for each test, so no test sees another's unpack
    // directories.
    TempDir work{"exediff"};
};

TEST_F(ExediffTest, CheckDepthOfEveryKindOfPair) {
    struct Case {
        const char* name;
        std::optional<Fixture> origin, target;
        int abi_level;
        int depth;
        // Compared as an optional: an empty text is a value that was set, and differs from no
        // value at all.
        std::optional<std::string> source_rpm;
    };
    // With both sides present, a level up to the ABI level gives depth 2 and a higher one depth 1:
    // abidemo at level 2 gives 2 against 2, but 1 against 1. A kernel-devel origin gives 3 even
    // when alone, while a lone target gives 0 even for kernel-devel. The source package is the
    // origin's, or the target's if it stands alone, and is empty for the two pairs at NA.
    const Case cases[] = {
        {"kernel-devel at NA, both present", kKernel1, kKernel2, 2, 3, ""},
        {"other name at NA, both present", kHello, kHello, 2, 0, ""},
        {"level equal to the ABI level", kAbidemo1, kAbidemo2, 2, 2, "abidemo-1.0-1.ov1.src.rpm"},
        {"level above the ABI level", kAbidemo1, kAbidemo2, 1, 1, "abidemo-1.0-1.ov1.src.rpm"},
        {"single-package ABI level 3", kFdiff1, kFdiff2, 3, 2, "fdiff-1.0-1.ov1.src.rpm"},
        {"target at NA: the origin decides", kAbidemo1, kHello, 2, 2, "abidemo-1.0-1.ov1.src.rpm"},
        {"kernel-devel origin only", kKernel1, std::nullopt, 2, 3, "kernel-devel-6.6.0-14.ov1.src.rpm"},
        {"other origin only", kAbidemo1, std::nullopt, 3, 0, "abidemo-1.0-1.ov1.src.rpm"},
        {"target only", std::nullopt, kAbidemo2, 3, 0, "abidemo-2.0-1.ov1.src.rpm"},
        {"kernel-devel target only", std::nullopt, kKernel2, 3, 0, "kernel-devel-6.6.0-15.ov2.src.rpm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction alone settles the depth and the source package; compare() is not needed, so
        // nothing is compared here.
        BinCompare pair(make(c.origin, work.path()), make(c.target, work.path()), tool::CMP_TYPE_RPM, c.abi_level);
        EXPECT_EQ(pair.check_detail, c.depth);
        EXPECT_EQ(pair.source_rpm, c.source_rpm);
        EXPECT_EQ(executor::depth_plan(pair.check_detail).depth, c.depth);
    }
}

TEST_F(ExediffTest, MissingSideGivesEmptyListsAndTexts) {
    BinCompare only_target(nullptr, package(kAbidemo2.file, kAbidemo2.repo, work.path()), tool::CMP_TYPE_REPOSITORY, 2);
    EXPECT_EQ(only_target.origin_dist, "");
    EXPECT_EQ(only_target.target_dist, "ov1");
    // Index 0 is the origin and index 1 the target throughout; an absent side keeps its slot with
    // an empty text, so the positions never shift.
    EXPECT_EQ(only_target.flag_vrd, (std::vector<std::string>{"", "2.0-1.ov1"}));
    // An ASSERT, because the lines below index both elements.
    ASSERT_EQ(only_target.check_requires.size(), 2u);
    EXPECT_TRUE(only_target.check_requires[0].empty());
    EXPECT_EQ(only_target.check_requires[1], only_target.target_rpm->requires_());
    EXPECT_TRUE(only_target.check_provides[0].empty());

    BinCompare only_origin(package(kAbidemo1.file, kAbidemo1.repo, work.path()), nullptr, tool::CMP_TYPE_REPOSITORY, 2);
    EXPECT_EQ(only_origin.flag_vrd, (std::vector<std::string>{"1.0-1.ov1", ""}));
    EXPECT_TRUE(only_origin.check_provides[1].empty());
    EXPECT_EQ(only_origin.target_dist, "");

    // With neither side there is nothing to take header data from, and the constructor itself must
    // throw.
    EXPECT_THROW(BinCompare(nullptr, nullptr, tool::CMP_TYPE_RPM, 2), collector::UnsetFieldError);
}

TEST_F(ExediffTest, KeysOfEveryDepthInBothModesAndNothingLeftUnpacked) {
    struct Case {
        const char* name;
        std::optional<Fixture> origin, target;
        int abi_level;
        const char* mode;
        std::vector<std::string> keys;
    };
    const std::string R = tool::CMP_TYPE_REPOSITORY, P = tool::CMP_TYPE_RPM;
    // The mode and the depth each shape the list. Repository mode puts pkgdiff first;
    // single-package mode adds java_compare, but only at depth 2. Depth 3 has ksymdiff in place of
    // treediff, and source_rpm closes every list.
    const Case cases[] = {
        {"depth 0, single package", kHello, kHello, 3, tool::CMP_TYPE_RPM, {"treediff", "source_rpm"}},
        {"depth 0, repository", kHello, kHello, 2, tool::CMP_TYPE_REPOSITORY, {"pkgdiff", "treediff", "source_rpm"}},
        {"depth 0 target only, repository",
         std::nullopt,
         kAbidemo2,
         2,
         tool::CMP_TYPE_REPOSITORY,
         {"pkgdiff", "treediff", "source_rpm"}},
        {"depth 1, single package", kFdiff1, kFdiff2, 2, tool::CMP_TYPE_RPM, {"treediff", "source_rpm"}},
        {"depth 1, repository", kFdiff1, kFdiff2, 2, tool::CMP_TYPE_REPOSITORY, {"pkgdiff", "treediff", "source_rpm"}},
        {"depth 2, single package",
         kAbidemo1,
         kAbidemo2,
         3,
         tool::CMP_TYPE_RPM,
         {"treediff", "ifacediff", "java_compare", "source_rpm"}},
        {"depth 2, repository",
         kAbidemo1,
         kAbidemo2,
         2,
         tool::CMP_TYPE_REPOSITORY,
         {"pkgdiff", "treediff", "ifacediff", "source_rpm"}},
        {"depth 3, single package", kKernel1, kKernel2, 3, tool::CMP_TYPE_RPM, {"ksymdiff", "source_rpm"}},
        {"depth 3 origin only, repository",
         kKernel1,
         std::nullopt,
         2,
         tool::CMP_TYPE_REPOSITORY,
         {"pkgdiff", "ksymdiff", "source_rpm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in locals so that the packages can still be examined after the comparison has
        // released their files.
        RpmPtr origin = make(c.origin, work.path()), target = make(c.target, work.path());
        BinCompare pair(origin, target, c.mode, c.abi_level);
        executor::PairResult result = pair.compare();
        EXPECT_EQ(keys(result.component_results), c.keys);
        // Pointer equality: the result has to hand back the very objects it was given, not equal
        // copies.
        EXPECT_EQ(result.origin, origin);
        EXPECT_EQ(result.target, target);
        // A const JSON object cannot add a missing key on subscript, and reading one is an error,
        // so the optional keys below are read only after contains() or at the depth that yields
        // them.
        const Json& r = result.component_results;
        EXPECT_EQ(r["source_rpm"], *pair.source_rpm);
        if (r.contains("pkgdiff")) {
            EXPECT_EQ(keys(r["pkgdiff"]), (std::vector<std::string>{"rpm requires", "rpm provides"}));
        }
        // The key is present with a null value, which a reader must tell apart from the key being
        // absent.
        if (r.contains("java_compare")) {
            EXPECT_TRUE(r["java_compare"].is_null());
        }
        // Depth 0 still reports treediff, as an empty object, so consumers find the key without
        // any file comparison.
        if (pair.check_detail == 0) {
            EXPECT_EQ(r["treediff"], Json::object());
        }
        // The kernel result is the text "2", whereas the ABI result below is the number 2.
        if (pair.check_detail == 3) {
            EXPECT_EQ(r["ksymdiff"]["result"], "2");
        }
        if (pair.check_detail == 2) {
            EXPECT_EQ(r["ifacediff"][tool::CMP_TYPE_RPM_ABI_RET], 2);  // libonly.so.1 has no successor
        }
        // Every depth releases what it unpacked.
        EXPECT_EQ(entries(work.path()), std::vector<std::string>{});
        // The packages stay usable for their header data.
        if (origin) {
            EXPECT_FALSE(origin->name().empty());
        }
    }
}

TEST_F(ExediffTest, LightCheckUnpacksOnlyWhenAHeaderListNamesAComparedFile) {
    {
        SCOPED_TRACE("neither list names one");
        RpmPtr origin = package(kBare.file, kBare.repo, work.path()),
               target = package(kBare.file, kBare.repo, work.path());
        // fdiff-bare is at level 3, above the ABI level 2 given here, which yields the light check
        // of depth 1.
        BinCompare pair(origin, target, tool::CMP_TYPE_RPM, 2);
        ASSERT_EQ(pair.check_detail, 1);
        Json r = pair.compare().component_results;
        // Empty extract records on both sides show that the comparison was made from header data
        // alone.
        EXPECT_TRUE(origin->get_extract_info().empty());
        EXPECT_TRUE(target->get_extract_info().empty());
        // Skipping the unpack must not drop the kinds from the result; each one is still reported.
        for (const char* kind : {tool::CMP_TYPE_RPM_CMDS, tool::CMP_TYPE_RPM_CONFIG, tool::CMP_TYPE_RPM_SERVICES})
            EXPECT_TRUE(r["treediff"].contains(kind)) << kind;
    }
    {
        SCOPED_TRACE("the origin's list names one: the target is not asked");
        RpmPtr origin = package(kFdiff1.file, kFdiff1.repo, work.path()),
               target = package(kFdiff2.file, kFdiff2.repo, work.path());
        BinCompare pair(origin, target, tool::CMP_TYPE_RPM, 2);
        ASSERT_EQ(pair.check_detail, 1);
        Json r = pair.compare().component_results;
        EXPECT_FALSE(origin->_cmdfiles.empty());
        // All four lists staying empty shows that the target's header was never consulted: the
        // origin's match had already settled the question for both sides.
        EXPECT_TRUE(target->_cmdfiles.empty() && target->_configfiles.empty() && target->_servicefiles.empty() &&
                    target->libfiles.empty());
        // The extract record outlives the release of the directories, so after compare() it still
        // tells that a package was unpacked. One match leads to unpacking both sides.
        EXPECT_EQ(origin->get_extract_info().size(), 1u);
        EXPECT_EQ(target->get_extract_info().size(), 1u);
        // Compared in detail: the changed configuration file is graded from its contents.
        EXPECT_NE(r["treediff"][tool::CMP_TYPE_RPM_CONFIG].dump().find("changed.conf"), std::string::npos);
    }
    {
        SCOPED_TRACE("only the target's list names one");
        RpmPtr origin = package(kBare.file, kBare.repo, work.path()),
               target = package(kFdiff2.file, kFdiff2.repo, work.path());
        BinCompare pair(origin, target, tool::CMP_TYPE_RPM, 2);
        // The result is dropped because this block checks only which packages were asked and
        // unpacked.
        pair.compare();
        EXPECT_FALSE(target->_cmdfiles.empty());
        // The origin has no compared file of its own, yet it is unpacked too, since a detailed
        // comparison needs both trees.
        EXPECT_EQ(origin->get_extract_info().size(), 1u);
        EXPECT_EQ(target->get_extract_info().size(), 1u);
    }
    EXPECT_EQ(entries(work.path()), std::vector<std::string>{});
}

TEST_F(ExediffTest, ObjectsTheLibraryCannotCompareKeepThePackagesAbiResult) {
    // Kept outside the working directory, which must be empty at the end of the test.
    const std::string answer = work.path() + "-answer";
    testsupport::write_file(answer, R"({"retcode": 1, "retmsg": "stub says no", "rettotal": [], "retdata": []})");
    ::setenv("STUB_SODIFF_ANSWER", answer.c_str(), 1);
    RpmPtr origin = package(kAbidemo1.file, kAbidemo1.repo, work.path()),
           target = package(kAbidemo2.file, kAbidemo2.repo, work.path());
    BinCompare pair(origin, target, tool::CMP_TYPE_RPM, 3);
    // Taken right before the comparison, so the log check below sees only lines that this run
    // wrote.
    const size_t from = exediff_test::log_size();
    Json r = pair.compare().component_results;
    // Removed before the first assertion, because a failed ASSERT would return and leave the file
    // behind.
    std::remove(answer.c_str());

    EXPECT_EQ(keys(r), (std::vector<std::string>{"treediff", "ifacediff", "java_compare", "source_rpm"}));
    EXPECT_TRUE(r["treediff"].contains(tool::CMP_TYPE_RPM_CMDS));
    // rfind with position 0 returns 0 only for a line that starts with the prefix; the library's
    // refusal must not be logged as a parse error.
    for (const std::string& line : exediff_test::log_lines_since(from))
        EXPECT_NE(line.rfind("abi parse error: ", 0), 0u) << line;
    // Every paired object is recorded with the library's reason; libonly, lost in 2.0, as before,
    // and so are libsig and libadd, whose successors answer to another SONAME.
    const Json& records = r["ifacediff"][tool::CMP_TYPE_RPM_ABI];
    // An ASSERT, since the count after the loop relies on there being one record for each ELF file
    // of the origin.
    ASSERT_EQ(records.size(), origin->get_elf_files().size());
    size_t failed = 0;
    for (const Json& rec : records) {
        // A null successor means there was no pair to give to the library, so that record carries
        // no reason from it.
        if (rec["new_so_name"].is_null()) continue;
        EXPECT_EQ(rec["abi_error"], "stub says no") << rec.dump();
        // For these two the changed SONAME still counts although the library gave no verdict: they
        // are graded 2 and carry soname_change, while the other paired objects get 1.
        const bool renamed = rec["old_so_name"] == "libsig.so.1" || rec["old_so_name"] == "libadd-1.0.so";
        EXPECT_EQ(rec["abi_comp"], renamed ? 2 : 1) << rec.dump();
        EXPECT_EQ(rec.contains("soname_change"), renamed) << rec.dump();
        ++failed;
    }
    // Exactly one record, that of libonly, may have been skipped; a second null successor would
    // make this fail.
    EXPECT_EQ(failed, records.size() - 1);
    EXPECT_EQ(r["ifacediff"][tool::CMP_TYPE_RPM_ABI_RET], 2);
    EXPECT_EQ(entries(work.path()), std::vector<std::string>{});
}

TEST_F(ExediffTest, DepthTwoErrors) {
    {
        SCOPED_TRACE("a broken payload passes as 1013");
        const std::string broken = broken_target();
        RpmPtr origin = package(kAbidemo1.file, kAbidemo1.repo, work.path());
        // Made directly because package() resolves fixture names and this copy is not one of them.
        RpmPtr target = std::make_shared<collector::BinaryRpm>(broken, work.path());
        BinCompare pair(origin, target, tool::CMP_TYPE_RPM, 3);
        testsupport::expect_error<tool::BaseCustomException>([&] { pair.compare(); },
                                                             [&](const tool::BaseCustomException& e) {
                                                                 // The unpack error already has a code of its own, so
                                                                 // depth 2 must not rewrite it to 1030.
                                                                 EXPECT_EQ(e.code, tool::ErrorCode("1013"));
                                                             });
        std::remove(broken.c_str());
        EXPECT_EQ(entries(work.path()), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("an I/O error on the target becomes 1030");
        // This directory is never created, so the target fails when it is unpacked, after the
        // origin has succeeded.
        const std::string gone = work.path() + "/no-such-dir";
        RpmPtr origin = package(kAbidemo1.file, kAbidemo1.repo, work.path());
        RpmPtr target = package(kAbidemo2.file, kAbidemo2.repo, gone);
        BinCompare pair(origin, target, tool::CMP_TYPE_REPOSITORY, 2);
        testsupport::expect_error<tool::BaseCustomException>(
            [&] { pair.compare(); },
            [&](const tool::BaseCustomException& e) {
                EXPECT_EQ(e.code, tool::ErrorCode("1030"));
                // Only the start is compared: the system error's text and path must survive the
                // conversion, whatever follows the directory.
                EXPECT_EQ(e.message.rfind("[Errno 2] No such file or directory: '" + gone, 0), 0u) << e.message;
            });
        // The origin had been unpacked: it is released too.
        EXPECT_EQ(origin->get_extract_info().size(), 1u);
        EXPECT_EQ(entries(work.path()), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("an unusable run outside depth 2 passes unchanged");
        const std::string gone = work.path() + "/no-such-dir";
        // Level 3 against ABI level 2 gives depth 1, where the same kind of I/O error leaves
        // compare() as a plain OSError.
        BinCompare pair(package(kFdiff1.file, kFdiff1.repo, gone), package(kFdiff2.file, kFdiff2.repo, gone),
                        tool::CMP_TYPE_RPM, 2);
        EXPECT_THROW(pair.compare(), tool::OSError);
    }
}

// A package whose clean releases its unpack directories and then fails, when told to.
struct FailingClean : collector::BinaryRpm {
    FailingClean(const std::string& file, const std::string& work, bool fails)
        : collector::BinaryRpm(file, work), fails(fails) {}
    // The order matters: the call is counted even if it throws, and the base class releases the
    // directories before the failure is raised, so a failing clean still leaves the disk empty.
    void clean() override {
        ++cleans;
        collector::BinaryRpm::clean();
        // The path is built from this package's own uri, which lets the test tell whose clean
        // raised the error.
        if (fails) throw tool::OSError(EACCES, uri() + "-unpack");
    }
    bool fails;
    int cleans = 0;
};

TEST_F(ExediffTest, CleanFailureNeverHidesTheComparisonsError) {
    const std::string broken = broken_target();
    const std::string origin_file = testsupport::fixture_rpm(kAbidemo1.file, kAbidemo1.repo);
    const std::string target_file = testsupport::fixture_rpm(kAbidemo2.file, kAbidemo2.repo);
    struct Case {
        const char* name;
        bool broken_target;  // the comparison fails with the unpack error 1013
        bool origin_fails, target_fails;
        const char* raised;  // "1013", or the clean error of "origin"/"target"
        int target_cleans;
        size_t lines_logged;
    };
    // After a failed comparison both cleans are tried and their failures are only logged, so 1013
    // gets out. After a success the first clean failure is raised and nothing is logged. The
    // origin is cleaned first, hence 0 target cleans when the origin's clean fails.
    const Case cases[] = {
        {"failed comparison, both cleans fail: 1013, both cleaned, both logged", true, true, true, "1013", 1, 2},
        {"failed comparison, origin's clean fails: target still cleaned", true, true, false, "1013", 1, 1},
        {"failed comparison, target's clean fails", true, false, true, "1013", 1, 1},
        {"success, origin's clean fails: raised, target not cleaned", false, true, false, "origin", 0, 0},
        {"success, target's clean fails: raised", false, false, true, "target", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by the derived type so that the cleans counter can be read after BinCompare has
        // called the overridden clean().
        auto origin = std::make_shared<FailingClean>(origin_file, work.path(), c.origin_fails);
        auto target = std::make_shared<FailingClean>(c.broken_target ? broken : target_file, work.path(),
                                                     c.target_fails);
        BinCompare pair(origin, target, tool::CMP_TYPE_RPM, 3);
        const size_t from = exediff_test::log_size();
        std::string raised;
        try {
            pair.compare();
            // Reached only if compare() returns normally; the text matches no row, so a swallowed
            // error fails the check below.
            raised = "nothing";
        } catch (const tool::BaseCustomException& e) {
            raised = e.code.str();
        } catch (const tool::OSError& e) {
            // A path belonging to neither package falls through to the error's own text, which
            // then appears in the failure message.
            raised = e.path == origin_file + "-unpack"     ? "origin"
                     : e.path == target->uri() + "-unpack" ? "target"
                                                           : e.what();
        }
        EXPECT_EQ(raised, c.raised);
        EXPECT_EQ(origin->cleans, 1);
        EXPECT_EQ(target->cleans, c.target_cleans);
        size_t logged = 0;
        // Each matching line adds 1, the value of a true comparison; when both cleans fail the
        // total is 2.
        for (const std::string& line : exediff_test::log_lines_since(from))
            logged += line.find("package clean failed after an earlier error: [Errno 13] Permission denied") !=
                      std::string::npos;
        EXPECT_EQ(logged, c.lines_logged);
        // If the target was not cleaned, its directories may still be there while the package
        // lives, so emptiness is asked only of the other rows. The last row also needs the
        // leftovers of the row before it to be gone by then.
        if (c.target_cleans == 1) {
            EXPECT_EQ(entries(work.path()), std::vector<std::string>{}) << "the unpack directories are gone";
        }
    }
    // Removed only after the loop, as the first three rows share this file.
    std::remove(broken.c_str());
}

TEST_F(ExediffTest, PairsOnFourThreadsEqualTheSequentialRun) {
    struct PairSpec {
        std::optional<Fixture> origin, target;
        int abi_level;
    };
    // The pairs reach all depths from 0 to 3; fdiff appears twice because ABI level 2 gives depth
    // 1 and level 3 gives depth 2.
    const PairSpec specs[] = {
        {kAbidemo1, kAbidemo2, 2}, {kFdiff1, kFdiff2, 2},        {kBare, kBare, 2},          {kHello, kHello, 2},
        {kKernel1, kKernel2, 2},   {kAbidemo1, std::nullopt, 2}, {std::nullopt, kFdiff2, 2}, {kFdiff1, kFdiff2, 3},
    };
    const size_t n = std::size(specs);
    auto run_one = [&](size_t i, const std::string& dir) {
        // One primary database connection per thread.
        tool::repo::PrimaryDb origin_db(testsupport::fixture_primary_db("abidiff"));
        tool::repo::PrimaryDb target_db(testsupport::fixture_primary_db("treediff"));
        BinCompare pair(make(specs[i].origin, dir), make(specs[i].target, dir), tool::CMP_TYPE_REPOSITORY,
                        specs[i].abi_level);
        // The unpack names differ from run to run and would make equal results look different.
        // Both runs use the same working directory, so other paths need no such replacement.
        return without_unpack_dirs(pair.compare("q20sp3", &origin_db, &target_db).component_results.dump());
    };
    // Sized before any thread starts, so each thread writes to its own elements and no
    // reallocation can move them; that is why no lock is needed.
    std::vector<std::string> sequential(n), parallel(n);
    for (size_t i = 0; i < n; ++i) sequential[i] = run_one(i, work.path());

    std::vector<std::thread> threads;
    // The thread number is captured by value, because the loop changes it while earlier threads
    // are already running.
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Steps of 4 split the indexes without overlap: of the 8 pairs, thread 0 takes 0 and
            // 4, and thread 3 takes 3 and 7.
            for (size_t i = t; i < n; i += 4) parallel[i] = run_one(i, work.path());
        });
    // All threads are joined before any result is read.
    for (std::thread& th : threads) th.join();
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(parallel[i], sequential[i]) << "pair " << i;
    EXPECT_EQ(entries(work.path()), std::vector<std::string>{});
}

TEST(ExediffTable, ErrorsThatBecome1030) {
    // The JSON library offers no public constructor for parse_error, so a real one is provoked,
    // copied here and thrown again from the table.
    std::optional<tool::Json::parse_error> parse;
    try {
        [[maybe_unused]] const tool::Json never = tool::Json::parse("{broken");
    } catch (const tool::Json::parse_error& e) {
        parse.emplace(e);
    }
    // An ASSERT, because one of the rows dereferences this copy.
    ASSERT_TRUE(parse);
    struct Case {
        const char* name;
        std::function<void()> raise;
        bool as_1030;
    };
    // Failures of the system, an unset field, a JSON text or the library loader become 1030;
    // errors with a code of their own and other lookup, value or runtime errors keep their
    // identity.
    const Case cases[] = {
        {"OSError", [] { throw tool::OSError(EIO, std::string("/x")); }, true},
        {"unset field", [] { throw collector::UnsetFieldError("BinaryRpm.x is not set"); }, true},
        {"JSON parse error", [&] { throw *parse; }, true},
        {"library loader", [] { throw vidadizuruvu::LoadError("cannot load"); }, true},
        {"1013", [] { throw tool::BaseCustomException("1013", "failed"); }, false},
        {"KeyError", [] { throw tool::KeyError("k"); }, false},
        {"ValueError", [] { throw tool::ValueError("v"); }, false},
        {"runtime_error", [] { throw std::runtime_error("r"); }, false},
    };
    for (const Case& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& e) {
            // The error arrives as a std::exception reference, so the function has to tell the
            // types apart at run time.
            EXPECT_EQ(executor::os_attribute_or_parse_error(e), c.as_1030) << c.name;
        }
    }
}

TEST(ExediffTable, EveryDepthHasOnePlan) {
    for (int depth = 0; depth <= 3; ++depth) EXPECT_EQ(executor::depth_plan(depth).depth, depth);
    // A depth outside the table falls back to the plan of depth 0.
    EXPECT_EQ(executor::depth_plan(7).depth, 0);
    // Only depth 2 turns operating-system, attribute and parse errors into 1030.
    for (const executor::DepthPlan& plan : executor::kDepthPlans) EXPECT_EQ(plan.errors_as_1030, plan.depth == 2);
}

}  // namespace
