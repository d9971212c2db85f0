// AbiCompareExecutor end to end: the abidemo packages unpacked by BinaryRpm, with and without
// their debug packages, and the abiname packages (a library moved to /usr, successors under
// another SONAME or under a new file name with the same SONAME), compared through the real
// libvidadizuruvu.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "collector/builtpkg.hpp"
#include "collector/symbolpkg.hpp"
#include "executor/ifacediff.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/constants.hpp"

namespace {

using executor::AbiCompareExecutor;
using tool::Json;

std::string rpm(const std::string& file) { return testsupport::fixture_rpm(file, "abidiff"); }

/// old_so_name -> (new_so_name, the six counts, abi_comp) of every object record.
using Summary = std::map<std::string, std::tuple<Json, std::vector<int>, int>>;

Summary summarize(const Json& result) {
    Summary out;
    static const char* const kCounts[] = {"removed_func_num", "changed_func_num", "added_func_num",
                                          "removed_var_num",  "changed_var_num",  "added_var_num"};
    for (const Json& rec : result[tool::CMP_TYPE_RPM_ABI]) {
        std::vector<int> counts;
        if (!rec["new_so_name"].is_null())
            for (const char* k : kCounts) counts.push_back(rec[k]);
        out[rec["old_so_name"]] = {rec["new_so_name"], counts, rec["abi_comp"]};
    }
    return out;
}

struct Pair {
    testsupport::TempDir work{"abirpm"};
    std::unique_ptr<collector::BinaryRpm> origin, target;
    Pair(bool origin_debug, bool target_debug) {
        origin = std::make_unique<collector::BinaryRpm>(rpm("abidemo-1.0-1.ov1.x86_64.rpm"), work.path());
        target = std::make_unique<collector::BinaryRpm>(rpm("abidemo-2.0-1.ov1.x86_64.rpm"), work.path());
        if (origin_debug)
            origin->set_symbolpkg(std::make_shared<collector::DebugRpm>(rpm("abidemo-debuginfo-1.0-1.ov1.x86_64.rpm"),
                                                                        work.path()));
        if (target_debug)
            target->set_symbolpkg(std::make_shared<collector::DebugRpm>(rpm("abidemo-debuginfo-2.0-1.ov1.x86_64.rpm"),
                                                                        work.path()));
        origin->run();
        target->run();
    }
    ~Pair() {
        origin->clean();
        target->clean();
    }
};

TEST(IfacediffRpmTest, WithDebugPackagesOnBothSides) {
    Pair p(true, true);
    ASSERT_TRUE(p.origin->debuginfo_extract_path);
    Json result = AbiCompareExecutor(*p.origin, *p.target).process_builtpkg_abi();
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_ABI_RET], 2);
    Summary expected = {
        {"libremove.so.1", {"libremove.so.1", {1, 0, 0, 0, 0, 0}, 2}},
        // Paired by name, but under another SONAME: lost to programs linked against 1.0.
        {"libsig.so.1", {"libsig.so.2", {0, 1, 0, 0, 0, 0}, 2}},
        {"libvar.so.1", {"libvar.so.1", {0, 0, 0, 0, 1, 0}, 1}},
        {"libadd-1.0.so", {"libadd-2.0.so", {0, 0, 1, 0, 0, 1}, 2}},
        {"libstruct.so.1", {"libstruct.so.1", {0, 1, 0, 0, 0, 0}, 1}},
        {"libver.so.1", {"libver.so.1", {1, 0, 0, 0, 0, 0}, 2}},
        {"libonly.so.1", {nullptr, {}, 2}},
    };
    EXPECT_EQ(summarize(result), expected);
    // One record per origin object, in the order the package lists them.
    ASSERT_EQ(result[tool::CMP_TYPE_RPM_ABI].size(), p.origin->get_elf_files().size());
    for (const Json& rec : result[tool::CMP_TYPE_RPM_ABI]) {
        if (rec["old_so_name"] != "libsig.so.1") continue;
        EXPECT_EQ(rec["soname_change"], Json({"libsig.so.1", "libsig.so.2"}));
        const Json& change = rec["changed_detail"][0];
        EXPECT_EQ(change["type"], "changed_func");
        EXPECT_EQ(change["func_name"], "sig_fn");
        EXPECT_EQ(change["old_func_def"], "function long int sig_fn(int)");
        EXPECT_EQ(change["new_func_def"], "function long int sig_fn(long int, int)");
    }
}

TEST(IfacediffRpmTest, DebugPackageOnOneSideOnlyComparesWithoutDebugInformation) {
    Pair p(true, false);
    Json result = AbiCompareExecutor(*p.origin, *p.target).process_builtpkg_abi();
    Summary got = summarize(result);
    // Without debug information only the ELF symbols count: signatures and types are not seen.
    EXPECT_EQ(got["libsig.so.1"], std::make_tuple(Json("libsig.so.2"), std::vector<int>{0, 0, 0, 0, 0, 0}, 2));
    EXPECT_EQ(got["libstruct.so.1"], std::make_tuple(Json("libstruct.so.1"), std::vector<int>{0, 0, 0, 0, 0, 0}, 0));
    EXPECT_EQ(got["libremove.so.1"], std::make_tuple(Json("libremove.so.1"), std::vector<int>{1, 0, 0, 0, 0, 0}, 2));
    EXPECT_EQ(got["libadd-1.0.so"], std::make_tuple(Json("libadd-2.0.so"), std::vector<int>{0, 0, 1, 0, 0, 1}, 2));
    for (const Json& rec : result[tool::CMP_TYPE_RPM_ABI])
        for (const Json& change : rec.value("changed_detail", Json::array()))
            EXPECT_EQ(change["file_name"].get<std::string>().find(".c"), std::string::npos) << change.dump();
}

TEST(IfacediffRpmTest, UnreadableDebugInformationGivesTheCountsOfNoDebugInformation) {
    // altdebug 2.0's debug file refers to a missing alternate debug file; libabigail cannot
    // read it. abidiff without debug information: 2 removed and 1 added function symbols, 1
    // removed and 1 added variable symbol.
    auto compare = [](bool debug) {
        testsupport::TempDir work{"altrpm"};
        auto alt = [](const std::string& file) { return testsupport::fixture_rpm(file, "abialtdebug"); };
        collector::BinaryRpm origin(alt("altdebug-1.0-1.ov1.x86_64.rpm"), work.path());
        collector::BinaryRpm target(alt("altdebug-2.0-1.ov1.x86_64.rpm"), work.path());
        if (debug) {
            origin.set_symbolpkg(std::make_shared<collector::DebugRpm>(alt("altdebug-debuginfo-1.0-1.ov1.x86_64.rpm"),
                                                                       work.path()));
            target.set_symbolpkg(std::make_shared<collector::DebugRpm>(alt("altdebug-debuginfo-2.0-1.ov1.x86_64.rpm"),
                                                                       work.path()));
        }
        origin.run();
        target.run();
        const size_t mark = testsupport::log_text().size();
        Json result = AbiCompareExecutor(origin, target).process_builtpkg_abi();
        const std::string logged = testsupport::log_text().substr(mark);
        origin.clean();
        target.clean();
        return std::make_pair(result, logged);
    };
    const auto [with_debug, warned] = compare(true);
    const auto [without_debug, quiet] = compare(false);
    const Summary expected = {{"libaltdebug.so.1", {"libaltdebug.so.1", {2, 0, 1, 1, 0, 1}, 2}}};
    EXPECT_EQ(summarize(with_debug), expected);
    EXPECT_EQ(summarize(without_debug), expected);
    EXPECT_EQ(with_debug[tool::CMP_TYPE_RPM_ABI][0]["changed_detail"].size(), 5u);
    EXPECT_EQ(with_debug[tool::CMP_TYPE_RPM_ABI_RET], 2);
    // One warning naming the object and libabigail's reason.
    const std::string reason = "libaltdebug.so.1: could not find alternate debug info";
    EXPECT_NE(warned.find("compared without debug information: "), std::string::npos) << warned;
    EXPECT_NE(warned.find(reason), std::string::npos) << warned;
    EXPECT_EQ(warned.find(reason), warned.rfind(reason)) << warned;
    EXPECT_EQ(quiet.find("compared without debug information"), std::string::npos) << quiet;
}

/// The ABI result of `name` 1.0 against 2.0 (fixture repository "abiname"), the same whether the
/// objects are compared one by one or in parallel.
Json compare_abiname(const std::string& name) {
    testsupport::TempDir work{"namerpm"};
    auto file = [&](const char* version) {
        return testsupport::fixture_rpm(name + "-" + version + "-1.ov1.x86_64.rpm", "abiname");
    };
    collector::BinaryRpm origin(file("1.0"), work.path());
    collector::BinaryRpm target(file("2.0"), work.path());
    origin.run();
    target.run();
    std::vector<Json> results;
    for (const char* jobs : {"1", "4"}) {
        ::setenv("TARNIXER_ABI_JOBS", jobs, 1);
        results.push_back(AbiCompareExecutor(origin, target).process_builtpkg_abi());
    }
    ::unsetenv("TARNIXER_ABI_JOBS");
    origin.clean();
    target.clean();
    EXPECT_EQ(results[0], results[1]);
    return results[0];
}

}  // namespace

TEST(IfacediffRpmTest, LibraryMovedFromLib64ToUsrLib64IsPairedAndCompared) {
    // The same file name and SONAME, moved to the other default loader folder, one function added.
    const Json result = compare_abiname("abimove");
    EXPECT_EQ(summarize(result), (Summary{{"libmoved.so.1", {"libmoved.so.1", {0, 0, 1, 0, 0, 0}, 0}}}));
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_ABI_RET], 0);
    EXPECT_FALSE(result[tool::CMP_TYPE_RPM_ABI][0].contains("soname_change"));
}

TEST(IfacediffRpmTest, SuccessorUnderAnotherSonameIsALostObject) {
    // libbump and libnoname keep their code under another SONAME (libnoname has none: its file
    // name counts); libkept's target still ships a link under the old SONAME; libplain keeps it.
    const Json result = compare_abiname("abisoname");
    const Summary expected = {
        {"libbump-1.0.so", {"libbump-2.0.so", {0, 0, 0, 0, 0, 0}, 2}},
        {"libkept.so.1", {"libkept.so.2", {0, 0, 0, 0, 0, 0}, 0}},
        {"libnoname-1.so", {"libnoname-2.so", {0, 0, 0, 0, 0, 0}, 2}},
        {"libplain.so.1", {"libplain.so.1", {0, 0, 1, 0, 0, 0}, 0}},
    };
    EXPECT_EQ(summarize(result), expected);
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_ABI_RET], 2);
    const std::map<std::string, Json> changes = {{"libbump-1.0.so", {"libbump-1.0.so", "libbump-2.0.so"}},
                                                 {"libnoname-1.so", {"libnoname-1.so", "libnoname-2.so"}}};
    for (const Json& rec : result[tool::CMP_TYPE_RPM_ABI]) {
        SCOPED_TRACE(rec.dump());
        auto change = changes.find(rec["old_so_name"]);
        if (change == changes.end()) {
            EXPECT_FALSE(rec.contains("soname_change"));
            continue;
        }
        // Appended after the record's own keys, which keep their order.
        EXPECT_EQ(rec.back(), change->second);
        EXPECT_EQ(std::prev(rec.end()).key(), "soname_change");
        EXPECT_EQ(std::prev(rec.end(), 2).key(), "abi_comp");
    }
}

TEST(IfacediffRpmTest, SuccessorUnderANewFileNameAndTheSameSonameIsCompared) {
    // libopenblasp-r0.3.21.so -> -r0.3.29.so, both libopenblas.so.0: no name rule pairs them.
    const Json result = compare_abiname("abiblas");
    EXPECT_EQ(summarize(result),
              (Summary{{"libopenblasp-r0.3.21.so", {"libopenblasp-r0.3.29.so", {0, 0, 1, 0, 0, 0}, 0}}}));
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_ABI_RET], 0);
    ASSERT_EQ(result[tool::CMP_TYPE_RPM_ABI].size(), 1u);
    EXPECT_FALSE(result[tool::CMP_TYPE_RPM_ABI][0].contains("soname_change"));
}

TEST(IfacediffRpmTest, SameSonameOnlyPairsWhereTheNameRulesFindNothingInTheSameFolder) {
    // libother changes its SONAME with its name, libfar keeps it in another folder: no successor.
    // libwin.so.1 goes to libwin.so.2 by the name rules, although libwin-compat-r1.so keeps its
    // SONAME.
    const Json result = compare_abiname("abireso");
    const Summary expected = {
        {"libother-r1.so", {nullptr, {}, 2}},
        {"libfar-r1.so", {nullptr, {}, 2}},
        {"libwin.so.1", {"libwin.so.2", {0, 0, 0, 0, 0, 0}, 2}},
    };
    EXPECT_EQ(summarize(result), expected);
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_ABI].size(), 3u);
    for (const Json& rec : result[tool::CMP_TYPE_RPM_ABI]) {
        if (rec["old_so_name"] != "libwin.so.1") continue;
        EXPECT_EQ(rec["soname_change"], Json({"libwin.so.1", "libwin.so.2"}));
    }
}

TEST(IfacediffRpmTest, ObjectWithoutReadableSymbolsIsRecordedBesideTheOthers) {
    // libstub has no ELF symbols libabigail can read; libshrink loses shrink_gone; libsame has
    // the same bytes in both versions.
    testsupport::TempDir work{"stubrpm"};
    auto stub = [](const std::string& file) { return testsupport::fixture_rpm(file, "abistub"); };
    collector::BinaryRpm origin(stub("abistub-1.0-1.x86_64.rpm"), work.path());
    collector::BinaryRpm target(stub("abistub-2.0-1.x86_64.rpm"), work.path());
    origin.run();
    target.run();
    Json result = AbiCompareExecutor(origin, target).process_builtpkg_abi();
    origin.clean();
    target.clean();

    EXPECT_EQ(result[tool::CMP_TYPE_RPM_ABI_RET], 2);
    const Summary expected = {
        {"libshrink.so.1", {"libshrink.so.1", {1, 0, 0, 0, 0, 0}, 2}},
        {"libstub.so.1", {"libstub.so.1", {0, 0, 0, 0, 0, 0}, 1}},
        {"libsame.so.1", {"libsame.so.1", {0, 0, 0, 0, 0, 0}, 0}},
    };
    EXPECT_EQ(summarize(result), expected);
    for (const Json& rec : result[tool::CMP_TYPE_RPM_ABI]) {
        if (rec["old_so_name"] == "libstub.so.1") {
            EXPECT_EQ(rec["abi_error"], "cannot read the ELF symbols of /usr/lib64/libstub.so.1");
            EXPECT_EQ(rec["changed_detail"], Json::array());
        } else {
            EXPECT_FALSE(rec.contains("abi_error")) << rec.dump();
        }
        if (rec["old_so_name"] == "libshrink.so.1") {
            ASSERT_EQ(rec["changed_detail"].size(), 1u);
            EXPECT_EQ(rec["changed_detail"][0]["func_name"], "shrink_gone");
            EXPECT_EQ(rec["changed_detail"][0]["type"], "removed_func");
        }
    }
}
