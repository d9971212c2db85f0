// Who may read a report: its archive and its CSV tables hold what its JSON holds, so none of them
// is open to more readers than the JSON.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "result/report/outcomewriter.hpp"
#include "support/filemode.hpp"
#include "support/otheruser.hpp"
#include "support/tempdir.hpp"

using testsupport::mode_of;
using testsupport::Umask;

using result::report::ReportGenerator;
using testsupport::TempDir;
using tool::Json;

namespace {}  // namespace

TEST(ReportModes, ArchiveAndTablesTakeTheModeOfTheJson) {
    for (const mode_t mask : {022, 027, 077}) {
        SCOPED_TRACE(mask);
        Umask umask(mask);
        TempDir t;
        const std::string dir = t / "repo-compare-report-1";
        Json rows = Json::array({Json{{"c", "secret"}}});
        ReportGenerator(rows, dir + "/api_result/p.json", dir + "/api_result/p.csv").generate_api_file({"c"});
        ReportGenerator::zip_repo_report(dir);
        const unsigned json = mode_of(dir + "/api_result/p.json");
        EXPECT_EQ(json, 0640u & ~mask);
        EXPECT_EQ(mode_of(dir + "/api_result/p.csv"), json);
        EXPECT_EQ(mode_of(dir + "/repo-compare-report-1.zip"), json);

        if (mask == 022 && testsupport::can_switch_user()) {
            // Another user who may enter the folder still reads none of it.
            testsupport::open_to_others(dir);
            const std::string zip = dir + "/repo-compare-report-1.zip";
            EXPECT_NE(testsupport::as_other_user([&] { return ::open(zip.c_str(), O_RDONLY) >= 0 ? 0 : 1; }), 0);
        }
    }
}
