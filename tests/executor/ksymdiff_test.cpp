// KabiCompareExecutor over the kernel-devel fixture with ksymcheck from the build tree and the
// shipped reference lists: result cases, release keys, architectures, failures, the lock.
#include "executor/ksymdiff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "executor/exediff_support.hpp"
#include "support/fixtures.hpp"
#include "support/kmodule.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/rpm/kabilock.hpp"
#include "tool/rpm/kabiresult.hpp"

namespace {

using executor::KabiCompareExecutor;
using testsupport::TempDir;
using tool::Json;

// SetUp unpacks this package anew for each KsymdiffTest case, and the two-process test hands the
// same file to both probes. Its architecture is x86_64, so checks run against the x86 lists unless
// a test calls set_arch().
const char kKernel[] = "kernel-devel-6.6.0-14.ov1.x86_64.rpm";

/// A package whose header architecture a test may replace.
class ArchRpm : public collector::BinaryRpm {
public:
    using BinaryRpm::BinaryRpm;
    // Overwrites only the architecture field, after run() has unpacked the package. The files on
    // disk stay those of the x86_64 build while the comparison sees another architecture.
    void set_arch(const std::string& arch) { _arch = arch; }
};

/// The first `n` lines of the shipped x86_64 reference list `number` as (CRC, name) pairs.
std::vector<testsupport::KernelSymbol> shipped(int number, size_t n) {
    // The size is tested before getline, so at most n lines are consumed; a shorter list gives
    // fewer pairs and an unopened file gives none. A line with fewer than two fields makes at()
    // throw, which fails the calling test.
    std::vector<testsupport::KernelSymbol> syms;
    std::ifstream in(std::string(TARNIXER_DATA_SOURCE) + "/ksymcheck/server/x86/Module.kabi_x86_64_" +
                     std::to_string(number));
    std::string line;
    while (syms.size() < n && std::getline(in, line)) {
        auto fields = tool::py_split(line);
        syms.push_back({fields.at(0), fields.at(1)});
    }
    return syms;
}

// lstat does not follow a final symbolic link, so a dangling link also counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Each test starts from an unpacked kernel package and no result file. A test may then replace
// Module.symvers with write_symvers() or the architecture with set_arch(), and runs the comparison
// through check().
class KsymdiffTest : public exediff_test::FixtureDataTest {
protected:
    void SetUp() override {
        rpm = std::make_unique<ArchRpm>(testsupport::fixture_rpm(kKernel, "exediff"), work.path());
        rpm->run();
        // Several tests assert that no result file exists, as proof that ksymcheck was not run. A
        // file left by an earlier test would break them. The return value does not matter, because
        // the file may well be absent.
        std::remove(tool::kabi_sys_result_file().c_str());
    }
    void TearDown() override { rpm->clean(); }

    // Replaces the Module.symvers of the unpacked package, so run() must have been called first.
    // Later check() calls in the same test see the new text until it is written again.
    void write_symvers(const std::vector<testsupport::KernelSymbol>& syms) {
        testsupport::write_file(rpm->get_module_file(), testsupport::symvers_text(syms));
    }
    std::optional<Json> check(const std::string& release) {
        return KabiCompareExecutor(*rpm, nullptr).compare(release);
    }

    // A blank in the work path: Module.symvers reaches ksymcheck as one argument.
    TempDir work{"ksym diff"};
    // Declared after the work directory, so the package object is destroyed before the directory
    // it was unpacked into.
    std::unique_ptr<ArchRpm> rpm;
};

// Uses the Module.symvers the fixture ships. The overall result is "2" for all five keys, so the
// per-symbol data has to tell the lists apart: __kmalloc has type "2" under the q20 keys and "1"
// under the q21 keys, and I_BDEV is missing only for q20sp3.
TEST_F(KsymdiffTest, FixtureAgainstEachReleaseList) {
    struct Case {
        const char* release;
        const char* result;
        std::vector<std::pair<std::string, std::string>> compat;  // (name, type) in order
    };
    const Case cases[] = {
        {"q20sp3", "2", {{"__kmalloc", "2"}, {"tarnixer_fixture_added", "1"}}},
        {"q20sp3-2403", "2", {{"I_BDEV", "2"}, {"__kmalloc", "2"}, {"tarnixer_fixture_added", "1"}}},
        {"q21-2409", "2", {{"I_BDEV", "2"}, {"__kmalloc", "1"}, {"tarnixer_fixture_added", "1"}}},
        {"q21-2503", "2", {{"I_BDEV", "2"}, {"__kmalloc", "1"}, {"tarnixer_fixture_added", "1"}}},
        {"q21-sp1-2603", "2", {{"I_BDEV", "2"}, {"__kmalloc", "1"}, {"tarnixer_fixture_added", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        std::optional<Json> r = check(c.release);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["result"], c.result);
        std::vector<std::pair<std::string, std::string>> compat;
        for (const Json& item : (*r)["compat_data"]) compat.emplace_back(item["name"], item["type"]);
        // Puts the symbols in the order of the table, so the order ksymcheck reports them in does
        // not matter: type descending, then name ascending. For example (tarnixer_fixture_added,
        // 1), (__kmalloc, 2), (I_BDEV, 2) becomes I_BDEV, __kmalloc, tarnixer_fixture_added, as
        // 'I' sorts before '_' in ASCII.
        std::sort(compat.begin(), compat.end(),
                  [](auto& a, auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
        EXPECT_EQ(compat, c.compat);
        // The first key of the object must be "result", so key order is part of what callers get.
        EXPECT_EQ(tool::json_dumps(r->begin().key()), "\"result\"");
    }
    // The result file stays for whoever looks next.
    EXPECT_TRUE(exists(tool::kabi_sys_result_file()));
}

TEST_F(KsymdiffTest, FiveResultCases) {
    // List 0 is the one q20sp3 is checked against, so these 40 symbols match it exactly until a
    // helper below alters them.
    const auto listed = shipped(0, 40);
    // Takes the list by value, so `listed` stays intact for the other cases. A count above the
    // list size changes what there is and stops.
    auto with_crcs_changed = [](std::vector<testsupport::KernelSymbol> syms, size_t count) {
        for (size_t i = 0; i < count && i < syms.size(); ++i) syms[i].crc = "0x0badc0de";
        return syms;
    };
    auto with_added = [](std::vector<testsupport::KernelSymbol> syms) {
        syms.push_back({"0x00000001", "tarnixer_extra_a"});
        syms.push_back({"0x00000002", "tarnixer_extra_b"});
        return syms;
    };
    struct Case {
        const char* name;
        std::vector<testsupport::KernelSymbol> symvers;
        // Kept as Json because the type matters: four cases expect a text such as "0", while the
        // last expects the number 0, and the two do not compare equal.
        Json result;
        int not_com, uncontroll;
        const char* desc;
    };
    // The counts follow from the helpers: 3 changed CRCs and 2 added names give not_com_count 3
    // and uncontroll_count 2. When all 40 CRCs are changed the result is "-1" and both counts are
    // 0, not 40, so the counts say nothing in that case.
    const Case cases[] = {
        {"every symbol as listed", listed, "0", 0, 0, "KABI兼容"},
        {"symbols added", with_added(listed), "1", 0, 2, "存在不在管控范围内的符号无法判断"},
        {"CRCs changed and symbols added", with_added(with_crcs_changed(listed, 3)), "2", 3, 2, "KABI不兼容"},
        {"every CRC changed", with_crcs_changed(listed, listed.size()), "-1", 0, 0, "符号都不兼容, 请检查"},
        // ksymcheck writes "compare_restult : -1" here, which the reader does not take for a result line.
        {"every symbol outside the list",
         {{"0x1", "tarnixer_x"}, {"0x2", "tarnixer_y"}},
         0,
         0,
         0,
         "符号都不在管控范围内, 请检查"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before each check, so no case depends on the Module.symvers of the one before
        // it.
        write_symvers(c.symvers);
        std::optional<Json> r = check("q20sp3");
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["result"], c.result);
        EXPECT_EQ((*r)["not_com_count"], c.not_com);
        EXPECT_EQ((*r)["uncontroll_count"], c.uncontroll);
        EXPECT_EQ((*r)["desc"], c.desc);
    }
}

// Tests the lookup helpers without running ksymcheck. A key gives a list number; the path then
// joins the directory alias, the architecture and that number, so arm64, aarch64 and 1 give
// server/arm64/Module.kabi_aarch64_1. The loop checks that all nine combinations of architecture
// and number are shipped.
TEST_F(KsymdiffTest, ReleaseKeysAndReferenceLists) {
    EXPECT_EQ(executor::kabi_list_number("q21-2503"), executor::kabi_list_number("q21-2409"));
    EXPECT_EQ(executor::kabi_list_number("q21-sp1-2603"), "2");
    EXPECT_EQ(executor::kabi_list_number("q20sp3-2403"), "1");
    const std::string data = tool::settings::data_dir();
    EXPECT_EQ(executor::kabi_reference_list("arm64", "aarch64", "1"),
              data + "/ksymcheck/server/arm64/Module.kabi_aarch64_1");
    EXPECT_EQ(executor::kabi_reference_list("loongarch", "loongarch64", "2"),
              data + "/ksymcheck/server/loongarch/Module.kabi_loongarch64_2");
    EXPECT_EQ(executor::kabi_reference_list("x86", "x86_64", "0"), data + "/ksymcheck/server/x86/Module.kabi_x86_64_0");
    for (const char* arch : {"x86_64", "aarch64", "loongarch64"})
        for (const char* n : {"0", "1", "2"}) {
            auto alias = executor::kabi_arch_alias(arch);
            // The alias is empty for an architecture without one, so this must hold before it is
            // dereferenced.
            ASSERT_TRUE(alias);
            EXPECT_TRUE(exists(executor::kabi_reference_list(*alias, arch, n))) << arch << " " << n;
        }
}

// sw_64 has no lists and would log a line for a known key, as the next test shows. Here it logs
// nothing, which pins the order: the release key is looked up before the architecture.
TEST_F(KsymdiffTest, UnknownReleaseKeyRunsNothingWhateverTheArchitecture) {
    for (const char* arch : {"x86_64", "sw_64"}) {
        rpm->set_arch(arch);
        // The first two differ from the valid key q20sp3 only by case and by a trailing blank, so
        // keys must match exactly.
        for (const char* release : {"Q20SP3", "q20sp3 ", "", "q22"}) {
            SCOPED_TRACE(std::string(arch) + " '" + release + "'");
            // Marks the current end of the log, so that only lines written by this call are
            // compared.
            const size_t from = exediff_test::log_size();
            // The value is the number -1, not the text "-1" that stands for a list with every CRC
            // changed.
            EXPECT_EQ(check(release), Json({{"result", -1}}));
            EXPECT_FALSE(exists(tool::kabi_sys_result_file()));
            EXPECT_EQ(exediff_test::log_lines_since(from), std::vector<std::string>{});
        }
    }
}

// A known key with an architecture that has no alias gives an empty optional and one log line
// naming the architecture. This differs from an unknown key, which gives an object and no log
// line.
TEST_F(KsymdiffTest, ArchitectureWithoutListsGivesNoResult) {
    for (const char* arch : {"sw_64", "mips64el"}) {
        SCOPED_TRACE(arch);
        rpm->set_arch(arch);
        const size_t from = exediff_test::log_size();
        EXPECT_EQ(check("q20sp3"), std::nullopt);
        auto lines = exediff_test::log_lines_since(from);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(arch), std::string::npos) << lines[0];
        EXPECT_FALSE(exists(tool::kabi_sys_result_file()));
    }
}

TEST_F(KsymdiffTest, PackageWithoutModuleSymversFailsBeforeTheKeyIsRead) {
    auto hello = exediff_test::package("fixture-hello-0.9-1.ov1.x86_64.rpm", "base", work.path());
    hello->run();
    // For a kernel package the key "unknown" would give {"result": -1}. Throwing for it as well
    // shows that the module file is looked up first. The expression covers both the constructor
    // and compare(), so either may throw.
    for (const char* release : {"q20sp3", "unknown"})
        EXPECT_THROW(KabiCompareExecutor(*hello, nullptr).compare(release), tool::KeyError);
    hello->clean();
}

// The refusal is an empty optional with one log line naming Module.symvers, and no result file, so
// ksymcheck never saw the path. This package is cleaned here because TearDown only cleans the
// fixture's own.
TEST_F(KsymdiffTest, ModuleSymversLeadingOutOfThePackageIsNotPassedOn) {
    ArchRpm escape(testsupport::fixture_rpm("kabi-escape-1.0-1.ov1.x86_64.rpm", "exediff"), work.path());
    escape.run();
    const size_t from = exediff_test::log_size();
    EXPECT_EQ(KabiCompareExecutor(escape, nullptr).compare("q20sp3"), std::nullopt);
    auto lines = exediff_test::log_lines_since(from);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Module.symvers"), std::string::npos);
    EXPECT_FALSE(exists(tool::kabi_sys_result_file()));
    escape.clean();
}

TEST_F(KsymdiffTest, MissingReferenceListIsLoggedWithKsymcheckText) {
    TempDir empty_data("nodata");
    tool::settings::set_data_dir(empty_data.path());
    const size_t from = exediff_test::log_size();
    std::optional<Json> r = check("q20sp3");
    // The data directory is a setting of the whole process. It is put back straight after the call
    // so that later tests find the shipped lists again.
    tool::settings::set_data_dir(exediff_test::data_dir());
    EXPECT_EQ(r, std::nullopt);
    const std::string list = empty_data.path() + "/ksymcheck/server/x86/Module.kabi_x86_64_0";
    auto lines = exediff_test::log_lines_since(from);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "The ksymcheck tool encountered an exception while executing function 5 : Can't open the " + list,
                  ""}));
}

// Only the directory is missing, so the check must create it and still give the fixture's usual
// result "2". The lock file is there afterwards, so it is left in place once the check has
// finished.
TEST_F(KsymdiffTest, MissingResultDirectoryIsMade) {
    std::filesystem::remove_all(tool::kabi_result_dir());
    std::optional<Json> r = check("q20sp3");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"], "2");
    EXPECT_TRUE(exists(tool::kabi_lock_file()));
}

TEST_F(KsymdiffTest, TwoProcessesAtOnceEachReadTheirOwnResult) {
    // One process checks a compatible list, the other an incompatible one, many times each.
    const auto listed = shipped(0, 200);
    auto changed = listed;
    // With all 200 CRCs changed the result is "-1", and the unchanged list gives "0". A process
    // that read the other's result file would therefore print a value that cannot be its own.
    for (auto& s : changed) s.crc = "0x0badc0de";
    testsupport::write_file(work / "good", testsupport::symvers_text(listed));
    testsupport::write_file(work / "bad", testsupport::symvers_text(changed));
    const int count = 15;
    // Each probe unpacks into its own directory and has its own symvers text, so the two do not
    // share a Module.symvers. The arguments follow the probe's order: package, work directory,
    // release, symvers file, count.
    auto probe = [&](const std::string& symvers, const std::string& dir, tool::ProcessResult& out) {
        std::filesystem::create_directories(dir);
        out = tool::run_process({KSYMDIFF_PROBE, testsupport::fixture_rpm(kKernel, "exediff"), dir, "q20sp3", symvers,
                                 std::to_string(count)});
    };
    tool::ProcessResult good, bad;
    // Each thread only starts a child process and waits for it. The lambdas capture local
    // variables by reference, so both threads must be joined before the results are read.
    std::thread a([&] { probe(work / "good", work / "a", good); });
    std::thread b([&] { probe(work / "bad", work / "b", bad); });
    a.join();
    b.join();
    ASSERT_EQ(good.status, 0) << good.err;
    ASSERT_EQ(bad.status, 0) << bad.err;
    auto good_lines = tool::py_splitlines(good.out), bad_lines = tool::py_splitlines(bad.out);
    // One line per run is expected, 15 for each process. A run without a result prints None, which
    // is not JSON, so the parse below would fail the test too.
    ASSERT_EQ(good_lines.size(), static_cast<size_t>(count));
    ASSERT_EQ(bad_lines.size(), static_cast<size_t>(count));
    for (const std::string& line : good_lines) EXPECT_EQ(Json::parse(line)["result"], "0") << line;
    for (const std::string& line : bad_lines) EXPECT_EQ(Json::parse(line)["result"], "-1") << line;
}

}  // namespace
