// The Provides/Requires check over fixture RPM applications, as files and installed in a private
// rpm database, against the primary script of a fixture target repository.
#include "ovcheck/app_check/rpm_check/capmatch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "dbtest.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "support/expect_error.hpp"
#include "support/fifounblock.hpp"
#include "support/fixtures.hpp"
#include "tool/base/ospath.hpp"
#include "tool/command.hpp"

using ovcheck::ProvideRequire;
using tool::Json;

namespace {

// Each test starts with a data file holding one primary script and with the paths of two fixture
// packages. Tests pass these as the run, with app as the package under check and helper as its
// companion.
class Capmatch : public dbtest::DbEnv {
protected:
    void SetUp() override {
        DbEnv::SetUp();
        write_db({{"A1-B2/x86_64/B2/primary.sql", testsupport::primary_dump("captarget")}});
        app = testsupport::fixture_rpm("cm-app-1.0-1.noarch.rpm", "capapp");
        helper = testsupport::fixture_rpm("cm-helper-1.0-1.noarch.rpm", "capapp");
    }
    std::string app, helper;
};

// Records keyed by require text, for comparison without the engine's row order.
std::map<std::string, Json> by_require(const Json& records) {
    // A require text that occurs twice keeps only its last record here, so duplicates have to be
    // caught on the raw array.
    std::map<std::string, Json> out;
    for (const auto& r : records) out[r["require_name"].get<std::string>()] = r;
    return out;
}

void expect_records(const Json& result, const std::string& self, const std::string& helper) {
    // The map is a non-const copy because operator[] inserts a null value for an absent key. A
    // missing record then dumps as "null" and fails its comparison instead of throwing.
    auto r = by_require(result["requires"]);
    // Nine records, counted before keying, together with the nine different keys compared below,
    // rule out extra and duplicate records.
    EXPECT_EQ(result["requires"].size(), 9u);
    // A require met by the target repository names the providing rpm file and also carries the
    // matched provide line, a field the other two kinds of record lack.
    auto target = [](const char* req, const char* provide) {
        return Json{{"rpm_name", "cm-provider-10.0-1.noarch.rpm"},
                    {"require_name", req},
                    {"dep_provide_name", provide},
                    {"result", 1}};
    };
    // A require met inside the run names the provider exactly as the caller listed it: a file path
    // or an installed package name.
    auto run = [](const char* req, const std::string& by) {
        return Json{{"require_name", req}, {"result", 1}, {"rpm_name", by}};
    };
    // An unmet require is still reported, with result 0 and an empty rpm_name.
    auto none = [](const char* req) { return Json{{"require_name", req}, {"result", 0}, {"rpm_name", ""}}; };
    // Versions can't be compared as text here: "10.01" sorts before "9.0" as a string, yet it has
    // to satisfy >= 9.0.
    EXPECT_EQ(r["cm-provider >= 9.0"].dump(), target("cm-provider >= 9.0", "cm-provider = 10.01").dump());
    // The equality is not literal either: a require of 2.28 is met by a provide line reading
    // 2.281.
    EXPECT_EQ(r["cm-glibc = 2.28"].dump(), target("cm-glibc = 2.28", "cm-glibc = 2.281").dump());
    // The require carries the epoch "1:" while the matched provide line has none, and it still
    // counts as met.
    EXPECT_EQ(r["cm-perl >= 1:5.0"].dump(), target("cm-perl >= 1:5.0", "cm-perl = 5.261").dump());
    // A file require is matched through its last path component, so the provide recorded is "env"
    // and not the full path.
    EXPECT_EQ(r["/usr/bin/env"].dump(), target("/usr/bin/env", "env").dump());
    EXPECT_EQ(r["cm-self"].dump(), run("cm-self", self).dump());
    EXPECT_EQ(r["cm-plain"].dump(), run("cm-plain", helper).dump());
    // Only an identical provide line satisfies a plain require: cm-helper provides "cm-helper = 1.0-1".
    EXPECT_EQ(r["cm-helper"].dump(), none("cm-helper").dump());
    EXPECT_EQ(r["cm-missing"].dump(), none("cm-missing").dump());
    EXPECT_EQ(r["/nonexistent/cm-file"].dump(), none("/nonexistent/cm-file").dump());
}

}  // namespace

TEST_F(Capmatch, PackageFiles) {
    Json result = ProvideRequire::get_provide_require_result({app, helper}, app, ovcheck::conf().ldd_db_list());
    // Only the checked package's provides are listed, in this order; those of the helper stay out
    // although it is part of the run.
    EXPECT_EQ(result["provides"], Json::array({"cm-app = 1.0-1", "cm-self"}));
    expect_records(result, app, helper);
    for (const auto& rec : result["requires"])
        EXPECT_FALSE(rec["require_name"].get<std::string>().starts_with("rpmlib("));
}

// rpm reads the package file opened for it: a FIFO named like one ends in the reader's error at
// once, naming it, instead of holding rpm.
TEST_F(Capmatch, AFifoNamedLikeAPackageIsNeverRead) {
    const std::string fifo = root / "cm-fifo.rpm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Opening a FIFO for reading blocks until a writer appears, so the guard must exist before the
    // first query and outlive both.
    testsupport::FifoUnblocker unblock({fifo});
    for (auto* query : {&ProvideRequire::get_provides, &ProvideRequire::get_requires})
        testsupport::expect_error<ovcheck::ShellException>(
            [&] { query(fifo); },
            [&](const std::exception& e) {
                // The two checks pin the start and end of the message and leave the rpm arguments
                // in between open.
                EXPECT_TRUE(std::string(e.what()).ends_with("执行失败: [Errno 22] Invalid argument: '" + fifo + "'"))
                    << e.what();
                EXPECT_TRUE(std::string(e.what()).starts_with("命令['rpm', '-qp', ")) << e.what();
            });
}

TEST_F(Capmatch, FileNamesWithBlanks) {
    std::string dir = root / "dir with blank";
    ::mkdir(dir.c_str(), 0755);
    // A shell would split this name at the blank and the semicolon and expand $(x). It has to
    // reach rpm as one argument and come back unchanged as rpm_name.
    std::string odd = dir + "/cm app;$(x).rpm";
    testsupport::write_file(odd, tool::read_file(app));
    Json result = ProvideRequire::get_provide_require_result({odd, helper}, odd, ovcheck::conf().ldd_db_list());
    expect_records(result, odd, helper);
}

TEST_F(Capmatch, InstalledPackages) {
    std::string home = root / "home", dbpath = root / "rpmdb";
    ::mkdir(home.c_str(), 0755);
    // The check receives package names and no database path, so rpm is led to the private database
    // through the macro file in HOME.
    testsupport::write_file(home + "/.rpmmacros", "%_dbpath " + dbpath + "\n");
    const char* old_home = ::getenv("HOME");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old_home only tells
    // whether HOME was set.
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    auto r = tool::run_process({"rpm", "--dbpath", dbpath, "--initdb"});
    ASSERT_EQ(r.status, 0) << r.err;
    // --justdb records the packages without unpacking files, and --nodeps is needed because
    // requires such as cm-missing can't be met.
    r = tool::run_process({"rpm", "--dbpath", dbpath, "-i", "--justdb", "--nodeps", "--noscripts", app, helper});
    ASSERT_EQ(r.status, 0) << r.err;
    Json result = ProvideRequire::get_provide_require_result({"cm-app", "cm-helper"}, "cm-app",
                                                             ovcheck::conf().ldd_db_list());
    // HOME is restored before the records are compared. An unset HOME is removed again, since an
    // empty value is not the same.
    if (old_home)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    expect_records(result, "cm-app", "cm-helper");
}

TEST_F(Capmatch, AnyFailureEmptiesTheResult) {
    struct Case {
        const char* name;
        std::vector<std::string> run;
        std::vector<std::string> scripts;
    };
    std::vector<Case> cases = {
        {"an application of the run is not installed", {"cm-absent-package"}, ovcheck::conf().ldd_db_list()},
        {"no primary script", {}, {}},
        {"script missing from the data file", {}, {"x/primary.sql"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checked package always joins the run, so the first case queries an absent package
        // followed by app.
        c.run.push_back(app);
        Json result;
        auto log = dbtest::logged([&] { result = ProvideRequire::get_provide_require_result(c.run, app, c.scripts); });
        // The result is all or nothing: both keys remain, but even provides of a readable app are
        // dropped.
        EXPECT_EQ(result.dump(), "{\"provides\":[],\"requires\":[]}");
        EXPECT_EQ(log.back(), "ERROR 获取provides-requires失败");
    }
}

// A bound of the engine hit by the query is no "nothing found": it leaves the check as the
// engine raised it, and the run ends in its error record as with the other checks.
TEST_F(Capmatch, BoundHitLeavesTheCheck) {
    // The recursion has no end condition, so only the engine's limit stops it. At 50000 bytes a
    // row, 16 MiB is reached after roughly 335 rows.
    write_db({{"A1-B2/x86_64/B2/primary.sql",
               testsupport::primary_dump("captarget") +
                   "\nCREATE TABLE big (b);\nWITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                   "INSERT INTO big SELECT randomblob(50000) FROM c;"}});
    ::setenv("TARNIXER_OVCHECK_SQL_MIB", "16", 1);
    std::string text;
    auto log = dbtest::logged([&] {
        testsupport::expect_error<ovcheck::SQLException>(
            [&] {
                ProvideRequire::get_provide_require_result({app, helper}, app, ovcheck::conf().ldd_db_list());
            },
            [&](const ovcheck::SQLException& e) {
                EXPECT_TRUE(e.bound_hit);
                text = e.what();
            });
    });
    ::unsetenv("TARNIXER_OVCHECK_SQL_MIB");
    EXPECT_TRUE(text.ends_with("(size limit of 16 MiB, TARNIXER_OVCHECK_SQL_MIB)")) << text;
    EXPECT_EQ(log.back(), "ERROR " + text);
    // The general failure line must be absent, which separates this path from the one that empties
    // the result.
    EXPECT_EQ(dbtest::count_prefix(log, "ERROR 获取provides-requires失败"), 0u);
}

TEST_F(Capmatch, SearchEntries) {
    ProvideRequire pr({});
    struct Case {
        const char* require;
        Json entry;
    };
    // An entry holds the name, the operator with its blanks, the version and a flag. Without
    // blanks around the operator the whole text is the name. "x < 3 >= 2" splits only at " < ",
    // while "y = 1 = 2" splits at both " = " and yields five elements.
    std::vector<Case> cases = {
        {"glibc >= 2.28", Json::array({"glibc", " >= ", "2.28", false})},
        {"glibc>=2.28", Json::array({"glibc>=2.28", "", "", false})},
        {"x < 3 >= 2", Json::array({"x", " < ", "3 >= 2", false})},
        {"y = 1 = 2", Json::array({"y", " = ", "1", "2", false})},
        {"/usr/bin/env", Json::array({"/usr/bin/env", "", "", true})},
        {"/nonexistent/cm-file", Json::array({"/nonexistent/cm-file", "", "", false})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.require);
        EXPECT_EQ(pr.sql_params_format({c.require}), Json::array({c.entry}));
    }
    // Requires satisfied within the run get no entry; the statement still runs.
    ProvideRequire self({app});
    // The run's provides have to be collected first, as the lookup of cm-self within the run
    // relies on them.
    self.get_all_provides();
    EXPECT_EQ(self.sql_params_format({"cm-self"}), Json::array());
    EXPECT_TRUE(self.check_req_deps(ovcheck::conf().ldd_db_list(), {"cm-self"}).empty());
}
