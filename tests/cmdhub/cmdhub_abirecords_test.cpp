// The ABI records of the built tarnixer's repo sub-command do not depend on how its folders are
// named nor on whether the header comparison unpacked a package before its pair did.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cmdhub/program.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "tool/base/pyjson.hpp"

namespace fs = std::filesystem;

namespace {

using tool::Json;

struct Report {
    Json rows;                          // repo.json's mirrorset
    std::vector<std::string> packages;  // the packages with a detail page, sorted
    Json details = Json::object();      // package -> its ifacediff
};

Report read_report(const std::string& output) {
    std::string folder;
    for (auto& e : fs::directory_iterator(output))
        if (e.is_directory()) folder = e.path().string();
    Report r;
    if (folder.empty()) return r;
    r.rows = tool::json_load_file(folder + "/repo.json").at("mirrorset");
    for (auto& e : fs::directory_iterator(folder + "/detail")) r.packages.push_back(e.path().filename().string());
    std::sort(r.packages.begin(), r.packages.end());
    for (auto& name : r.packages)
        r.details[name] =
            tool::json_load_file(folder + "/detail/" + name + "/" + name + ".json").value("ifacediff", Json());
    return r;
}

}  // namespace

// Each library of the split build changes a function only its debug information shows. The ABI
// worker reads the debug folders from wherever it runs: a work folder typed relative to the
// current folder must reach it as the same folder an absolute one names.
TEST(RepoCommand, RelativeWorkFoldersGiveTheRecordsOfAnAbsoluteOne) {
    cmdhubtest::Program p;
    testsupport::HttpServer mirror;
    mirror.on_folder("/o/", testsupport::served_repo("splitorigin"));
    mirror.on_folder("/t/", testsupport::served_repo("splittarget"));
    const std::vector<std::string> repo = {"repo", "-o", mirror.url("/o"), "-t", mirror.url("/t"),
                                           "-l",   "3",  "-abi-l",         "3"};
    const struct {
        const char* name;
        std::string work, output;
    } cases[] = {
        {"absolute", p.root / "abs/w", p.root / "abs/out"},
        {"relative", "rel/w", "rel/out"},
        {"relative with ./ and a trailing /", "./dot/w", "dot/out/"},
    };
    Report reference;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-w", c.work, "-output", c.output};
        args.insert(args.end(), repo.begin(), repo.end());
        auto r = p.run(args, p.root.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        Report got = read_report(fs::path(c.output).is_absolute() ? c.output : p.root / c.output);
        const Json& objects = got.details["splitdbg"]["elf abi"];
        ASSERT_EQ(objects.size(), 1u) << got.details.dump();
        EXPECT_EQ(objects[0]["changed_func_num"], 1) << objects[0].dump();
        EXPECT_EQ(objects[0]["abi_comp"], 1) << objects[0].dump();
        if (reference.packages.empty()) {
            reference = got;
            continue;
        }
        EXPECT_EQ(got.packages, reference.packages);
        EXPECT_EQ(got.rows, reference.rows);
        EXPECT_EQ(got.details, reference.details);
    }
    for (const auto& m : p.messages()) EXPECT_FALSE(cmdhubtest::contains(m, "compared without debug information")) << m;
}

// A development package that ships a real shared object beside its header: with -api the header
// comparison unpacks and removes it before its pair is compared. Its ABI records are the same
// one record per object, read from the tree that exists, as without -api.
TEST(RepoCommand, ApiComparisonLeavesTheAbiRecordsOfADevelopmentPackageAsTheyAre) {
    cmdhubtest::Program p;
    testsupport::HttpServer mirror;
    mirror.on_folder("/o/", testsupport::served_repo("develsoorigin"));
    mirror.on_folder("/t/", testsupport::served_repo("develsotarget"));
    Report without, with;
    for (bool api : {false, true}) {
        SCOPED_TRACE(api ? "-api" : "without -api");
        const std::string output = p.root / (api ? "api" : "plain");
        std::vector<std::string> args = {"-output", output, "repo",   "-o", mirror.url("/o"), "-t", mirror.url("/t"),
                                         "-l",      "3",    "-abi-l", "3"};
        if (api) args.push_back("-api");
        auto r = p.run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        (api ? with : without) = read_report(output);
    }
    ASSERT_EQ(without.packages, std::vector<std::string>{"develso-devel"});
    const Json& objects = without.details["develso-devel"]["elf abi"];
    ASSERT_EQ(objects.size(), 1u) << objects.dump();
    EXPECT_EQ(objects[0]["old_so_name"], "libdevelso_rt.so");
    EXPECT_EQ(objects[0]["added_func_num"], 1) << objects[0].dump();
    EXPECT_EQ(objects[0]["abi_comp"], 0) << objects[0].dump();
    EXPECT_FALSE(objects[0].contains("abi_error")) << objects[0].dump();

    EXPECT_EQ(with.packages, without.packages);
    EXPECT_EQ(with.details["develso-devel"]["elf abi"], objects);
    EXPECT_EQ(with.details["develso-devel"]["ret elf"], without.details["develso-devel"]["ret elf"]);
    // The row differs in its header verdict alone.
    ASSERT_EQ(with.rows.size(), 1u);
    ASSERT_EQ(without.rows.size(), 1u);
    EXPECT_EQ(without.rows[0]["apiRet"], "NA");
    EXPECT_EQ(with.rows[0]["apiRet"], 0);
    Json row = with.rows[0];
    row["apiRet"] = "NA";
    EXPECT_EQ(row, without.rows[0]);
    EXPECT_EQ(with.rows[0]["abiRet"], 0);
}
