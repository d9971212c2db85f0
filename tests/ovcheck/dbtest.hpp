#pragma once
// Shared set-up of the database-mode tests: a checker root with a "db" directory, releases
// A1 -> B2 on x86_64, and the root logger's records captured as "LEVEL message" lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "logged.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/log.hpp"
#include "support/datafile.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"

namespace dbtest {

using ovchecktest::logged;

inline size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix);
    return n;
}

class DbEnv : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TARNIXER_OVCHECK_ROOT", root.path().c_str(), 1);
        auto& c = ovcheck::conf();
        c.rwconf = tool::Json::object();
        c.set_origin_os("A");
        c.set_origin_version("1");
        c.set_target_os("B");
        c.set_target_version("2");
        c.set_arch("x86_64");
        ::mkdir((root / "db").c_str(), 0755);
    }
    void TearDown() override {
        ovcheck::conf().rwconf = tool::Json::object();
        ::unsetenv("TARNIXER_OVCHECK_ROOT");
    }
    void write_db(const std::vector<std::pair<std::string, std::string>>& scripts) {
        testsupport::write_datafile(ovcheck::conf().db_path(), scripts);
    }
    testsupport::TempDir root{"ovdbroot"};
};

}  // namespace dbtest
