// ModuleCompareExecutor with ksymcheck from the build tree, a stand-in `uname` and small modules:
// the three editions, editions without results, the failure path, report names, post and the lock.
#include "kmoddiff/kmoddiff.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "result/report/outcomewriter.hpp"
#include "support/kmodule.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/rpm/kabilock.hpp"
#include "tool/rpm/kabiresult.hpp"

namespace {

using kmoddiff::ModuleCompareExecutor;
using testsupport::KernelSymbol;
using testsupport::TempDir;
using tool::Json;

// lstat does not follow links, so a dangling symbolic link counts as existing too.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

using testsupport::log_lines_since;
using testsupport::log_text;

// What one call of the report writer received: the document and the two paths derived from the
// report name.
struct Written {
    Json document;
    std::string json_path, html_path;
};

class KmoddiffTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The result files are named by position alone, not by the temporary directory, so they
        // can outlast a test; position 3 does in the first one. A file that is not there is no
        // matter.
        for (int i = 0; i < 6; ++i) std::remove(tool::kabi_module_result_file(i).c_str());
        std::filesystem::create_directories(work / "bin");
        std::filesystem::create_directories(out_dir);
        saved_path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
        const std::string path = work / "bin" + ":" + saved_path;
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("TARNIXER_KSYMCHECK", KSYMCHECK_PROGRAM, 1);
        uname("6.6.0-14.0.0.8.ov1.x86_64");
        // The server lists of ksymcheck's own reference directory: list 0 as the module needs
        // it, list 1 with one CRC changed, list 2 without one symbol.
        write_list(0, syms);
        // Entry 1 is kfree, whose CRC no longer agrees with the module's. List 2 below ends before
        // kmalloc.
        auto changed = syms;
        changed[1].crc = "0x0000beef";
        write_list(1, changed);
        write_list(2, {syms[0], syms[1]});
        // The space in the file name has to survive the way through ksymcheck, the report name and
        // the log.
        module = testsupport::build_kernel_module(syms, work.path(), "demo mod.ko");
    }
    void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

    // Writes an executable script that ignores its arguments. The release stands in single quotes
    // and so must not contain one.
    void uname(const std::string& release) {
        testsupport::write_file(work / "bin/uname", "#!/bin/sh\necho '" + release + "'\n", 0755);
    }
    // The list number ends the file name, and the editions read the lists in that order: list 1
    // serves "Q20SP3(2403)".
    void write_list(int n, const std::vector<KernelSymbol>& list) {
        testsupport::write_file(tool::settings::system_path("/usr/share/ksymcheck/server/x86/Module.kabi_x86_64_") +
                                    std::to_string(n),
                                testsupport::symvers_text(list));
    }
    // The writer keeps `this`, so an executor must not outlive the fixture. It records the
    // document and also writes real files, because the tests look at the paths on disk.
    ModuleCompareExecutor executor(const std::string& arch = "x86_64") {
        ModuleCompareExecutor e(module, arch, out_dir);
        e.report_writer = [this](Json& doc, tool::TimeName& name) {
            const std::string json_path = name.path(".json"), html_path = name.path(".html");
            testsupport::write_file(json_path, tool::json_dumps(doc, 2));
            testsupport::write_file(html_path, "<html></html>");
            written.push_back({doc, json_path, html_path});
        };
        return e;
    }

    // Declared before out_dir, whose initialiser uses it.
    TempDir work{"kmoddiff"};
    std::string out_dir = work / "out";
    std::string saved_path;
    std::vector<KernelSymbol> syms{{"0x00000011", "printk"}, {"0x00000022", "kfree"}, {"0x00000033", "kmalloc"}};
    std::string module;
    std::vector<Written> written;
};

TEST_F(KmoddiffTest, ThreeEditionsIntoBothReportFiles) {
    ModuleCompareExecutor e = executor();
    // The log is shared by the tests of the program, so its length now marks where this run's
    // lines begin.
    const size_t from = log_text().size();
    e.compare();
    ASSERT_EQ(written.size(), 1u);
    const Json& doc = written[0].document;
    // Collected in the document's own order, so the comparison checks the sequence of the editions
    // as well as their names.
    std::vector<std::string> editions;
    for (auto it = doc.begin(); it != doc.end(); ++it) editions.push_back(it.key());
    EXPECT_EQ(editions, (std::vector<std::string>{"Q20SP3", "Q20SP3(2403)", "Q21"}));
    EXPECT_EQ(doc["Q20SP3"]["result"], "0");
    EXPECT_EQ(doc["Q20SP3(2403)"]["result"], "2");
    // List 1 has kfree with another CRC: result "2", with that symbol named. List 2 lacks kmalloc,
    // which gives result "1" and a count of 1.
    EXPECT_EQ(doc["Q20SP3(2403)"]["compat_data"], Json::array({{{"name", "kfree"}, {"type", "2"}}}));
    EXPECT_EQ(doc["Q21"]["result"], "1");
    EXPECT_EQ(doc["Q21"]["uncontroll_count"], 1);

    // Named after the module's last path component and the local time.
    const std::string base = out_dir + "/demo mod.ko-";
    ASSERT_EQ(written[0].json_path.rfind(base, 0), 0u);
    // Fourteen digits follow the dash. The next comparisons use the whole path, so nothing else
    // may stand between the stamp and the suffix, and both files must carry the same stamp.
    const std::string stamp = written[0].json_path.substr(base.size(), 14);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(written[0].json_path, base + stamp + ".json");
    EXPECT_EQ(written[0].html_path, base + stamp + ".html");
    EXPECT_EQ(log_lines_since(from),
              std::vector<std::string>{"scan module: " + module + ", report file dir: " + written[0].html_path});

    // post removes positions 0 to 2 only.
    testsupport::write_file(tool::kabi_module_result_file(3), "compare_restult: 0\n");
    // Position 3 was planted by hand just before, to show that post() leaves files outside its
    // range alone.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(exists(tool::kabi_module_result_file(i))) << i;
    e.post();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(exists(tool::kabi_module_result_file(i))) << i;
    EXPECT_TRUE(exists(tool::kabi_module_result_file(3)));
    e.post();  // nothing left to do
}

TEST_F(KmoddiffTest, EditionsWithoutResultFilesAreEmpty) {
    struct Case {
        const char* name;
        const char* release;
        const char* arch;
    };
    // The first row has lists for neither its release nor its architecture; the second keeps
    // x86_64, whose lists exist, so the kernel series alone makes the difference.
    for (const Case& c : {Case{"no server lists for the architecture", "6.6.0-14.ov1.mips64el", "mips64el"},
                          Case{"a kernel series ksymcheck does not know", "5.10.0-1", "x86_64"}}) {
        SCOPED_TRACE(c.name);
        // Both rounds share the fixture, and each expects exactly one report.
        written.clear();
        uname(c.release);
        ModuleCompareExecutor e = executor(c.arch);
        e.compare();
        e.post();
        ASSERT_EQ(written.size(), 1u);
        // The three editions are still listed with empty objects, unlike a failed run, whose
        // document has no editions.
        EXPECT_EQ(written[0].document,
                  Json({{"Q20SP3", Json::object()}, {"Q20SP3(2403)", Json::object()}, {"Q21", Json::object()}}));
    }
}

TEST_F(KmoddiffTest, FailedRunStillWritesBothFiles) {
    // ksymcheck refuses an architecture of 100 letters, which brings about the failure from
    // outside the executor.
    ModuleCompareExecutor e = executor(std::string(100, 'a'));
    const size_t from = log_text().size();
    e.compare();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].document, Json::object());
    EXPECT_TRUE(exists(written[0].json_path));
    EXPECT_TRUE(exists(written[0].html_path));
    EXPECT_EQ(testsupport::read_file(written[0].json_path), "{}");
    // The tool's complaint and an empty line come before the usual report line, so a failed run
    // still says where its report is.
    EXPECT_EQ(log_lines_since(from),
              (std::vector<std::string>{
                  "The ksymcheck tool encountered an exception while executing function 3 : Invalid argument for -a",
                  "", "scan module: " + module + ", report file dir: " + written[0].html_path}));
    e.post();
}

TEST_F(KmoddiffTest, ResultFilesStayLockedFromCompareToPost) {
    ModuleCompareExecutor e = executor();
    e.compare();
    // compare() returns holding the lock: another holder is refused until post() lets it go.
    tool::fs::FileLock other = tool::fs::FileLock::existing(tool::kabi_lock_file());
    EXPECT_FALSE(other.try_lock());
    e.post();
    EXPECT_TRUE(other.try_lock());
}

// No report writer is set here, so the executor's own one runs. The extensions are compared
// because the names contain the time.
TEST_F(KmoddiffTest, DefaultWriterWritesTheModulePage) {
    ModuleCompareExecutor e(module, "x86_64", out_dir);
    e.compare();
    e.post();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out_dir)) names.push_back(entry.path().extension());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".html", ".json"}));
}

}  // namespace
