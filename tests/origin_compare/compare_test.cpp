// OriginCompare::execute in a process of its own: the working directory as the output (which the
// command line cannot give: it makes its output directory first) and the loongarch rule.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/kojihub.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::KojiHub;
using tool::Json;

// The builds, the hubs' tag lists and the probe's third argument share this one tag, so the
// comparison finds the builds prepared here.
const std::string kTag = "t1";

// Runs the probe program under a private root. `root` has to stay declared before `cwd`, because
// members are initialised in declaration order and `cwd` is built from `root`.
struct Probe {
    testsupport::TempDir root{"origin"};
    std::string cwd = root / "cwd";
    Probe() {
        for (const char* d : {"/tmp", "/etc", "/cwd"}) fs::create_directories(root.path() + d);
    }
    tool::ProcessResult run(const KojiHub& one, const KojiHub& two, const std::string& output_path) const {
        // The probe returns 2 unless it counts five arguments, its own name included, so an empty
        // `output_path` still has to be passed as an argument and cannot be dropped.
        return tool::run_process({ORIGIN_PROBE, one.base_url(), two.base_url(), kTag, output_path},
                                 {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", root.path()}},
                                  .cwd = cwd});
    }
    std::string log() const { return testsupport::read_file(root / "tmp/orvane_tarnixer.log"); }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(OriginCompare, EmptyOutputPathWritesIntoTheWorkingDirectory) {
    // Releases per name on hub one and hub two; ".a." goes in one left-to-right pass.
    struct Row {
        const char* name;
        const char* one;
        const char* two;
        bool same;
    } rows[] = {
        {"plain", "1.2", "1.2", true},
        {"extra-a", "1.a.2", "1.2", true},
        {"a-on-both", "1.a.2", "1.a.2", true},
        {"double-a", "1.a.a.2", "1.a.2", false},  // 1.a.2 against 1.2
        {"double-a-once", "1.a.a.2", "1.a.a.2", true},
        {"differs", "1.2", "1.3", false},
    };
    KojiHub one, two;
    Json b1 = Json::array(), b2 = Json::array();
    for (auto& r : rows) {
        b1.push_back(KojiHub::build(r.name, "1", r.one, kTag));
        b2.push_back(KojiHub::build(r.name, "1", r.two, kTag));
    }
    one.add_tag(kTag);
    two.add_tag(kTag);
    // The id lists have two entries for hub one and one for hub two; these are the counts 2 and 1
    // expected in the log at the end of the test.
    one.set_latest(kTag, Json::array({1, 2}), b1);
    two.set_latest(kTag, Json::array({3}), b2);

    Probe p;
    auto r = p.run(one, two, "");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Json file = tool::json_load_file(p.cwd + "/origin_compare.json");
    std::vector<std::string> same, diff;
    // A same_version entry is a single record, while a diff_version entry is an array of records,
    // so the name is read from the array's first element. Both lists are compared in order, which
    // is the order of `rows`.
    for (auto& rec : file["same_version"]) same.push_back(rec["name"]);
    for (auto& pair : file["diff_version"]) diff.push_back(pair[0]["name"]);
    EXPECT_EQ(same, (std::vector<std::string>{"plain", "extra-a", "a-on-both", "double-a-once"}));
    EXPECT_EQ(diff, (std::vector<std::string>{"double-a", "differs"}));
    EXPECT_TRUE(contains(p.log(), "    \"url_one_rpm_num\": 2,\n    \"url_two_rpm_num\": 1,\n"
                                  "    \"output_path\": \"origin_compare.json\",\n"));
}

}  // namespace
