// "tarnixer rpm" on local fixture builds: one report with the records and links of the pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cmdhub/program.hpp"
#include "cmdhub/rpmrecords.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/process/reportname.hpp"

namespace {

using namespace cmdhubtest::preamble;
using namespace cmdhubtest;

using namespace testsupport::localbuild;

// Copies the named localbuild fixtures flat into `in`, making the folder and its parents first. An
// empty list still leaves the folder, which the "no package" case needs. copy_file throws on a
// file already there, so a name may be staged into a folder once.
void stage(const std::string& in, const Strings& files) {
    fs::create_directories(in);
    for (auto& f : files) fs::copy_file(testsupport::fixture_rpm(f, "localbuild"), in + "/" + f);
}

}  // namespace

// Follows one run from the flat input folder to its three traces: the folder sorted by build, the
// report pair in the output folder, and the log messages. The later checks read what the run left
// behind, so a failed run stops the test at its status.
TEST(TarnixerRpm, TwoLocalBuildsGiveOneReportWithTheirLinks) {
    Program p;
    const std::string in = p.root / "in";
    stage(in, kTarget + kOrigin);
    // A relative path is taken from the working directory.
    auto r = p.run({"rpm", "-p", "in"}, p.root.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Failures are printed on standard output, so a successful run has to leave it empty.
    EXPECT_EQ(r.out, "");

    // The scan moves the staged packages out of the top level into one folder per version-release,
    // with debug packages in a debuginfo folder below it. The exact lists also catch a package
    // left behind or filed under the wrong build.
    EXPECT_EQ(entries(in), (Strings{"1.0-1", "2.0-1"}));
    EXPECT_EQ(entries(in + "/2.0-1"), (Strings{"debuginfo", "tnlib-2.0-1.x86_64.rpm", "tnlib-data-2.0-1.noarch.rpm",
                                               "tnlib-devel-2.0-1.x86_64.rpm"}));
    EXPECT_EQ(entries(in + "/1.0-1/debuginfo"), Strings{"tnlib-debuginfo-1.0-1.x86_64.rpm"});
    EXPECT_FALSE(any_unpack_dir(in)) << "the development packages are cleaned";
    EXPECT_FALSE(any_unpack_dir(p.work()));

    Strings out = entries(p.output());
    // One .json and one .html. The single-report reading below depends on there being just this
    // pair.
    ASSERT_EQ(out.size(), 2u);
    auto [json_path, doc] = report(p.output());
    // Drops the five characters of ".json"; the page has the same stem, so its path follows from
    // the JSON one.
    const std::string stem = json_path.substr(0, json_path.size() - 5);
    EXPECT_TRUE(tool::ospath::basename(stem).starts_with("tnlib-2.0-1.src.rpm-")) << stem;
    EXPECT_TRUE(fs::exists(stem + ".html"));

    const Json& summary = doc.at("summary_info");
    EXPECT_EQ(summary.at("input_data"), "in");
    EXPECT_EQ(summary.at("rpm_name"), "tnlib");
    EXPECT_EQ(summary.at("sys_arch"), "x86_64");
    EXPECT_EQ(summary.at("origin_srpm"), "tnlib-1.0-1.src.rpm");
    EXPECT_EQ(summary.at("target_srpm"), "tnlib-2.0-1.src.rpm");
    EXPECT_EQ(summary.at("koji_repo"), nullptr);

    EXPECT_EQ(record_names(doc), (Strings{"tnlib", "tnlib-data", "tnlib-devel"}));
    Json info = info_by_name(doc);
    // Only the helper link is listed for tnlib, and "ret link" is the matching count of 1; the
    // devel package below has an empty object and 0.
    EXPECT_EQ(info["tnlib"]["treediff"]["link_file"], Json({{"/usr/bin/tn-helper", "/usr/libexec/tnlib/helper"}}));
    EXPECT_EQ(info["tnlib"]["treediff"]["ret link"], 1);
    EXPECT_EQ(info["tnlib-devel"]["treediff"]["link_file"], Json::object()) << "libtn.so -> libtn.so.1 is installed";
    EXPECT_EQ(info["tnlib-devel"]["treediff"]["ret link"], 0);
    EXPECT_FALSE(info["tnlib"].contains("pkgdiff")) << "no effect analysis for local builds";
    // The ABI change of tn_add is linked to its header API change.
    const Json& abi = info["tnlib"]["ifacediff"]["elf abi"].at(0).at("changed_detail");
    ASSERT_EQ(abi.size(), 2u) << abi.dump();
    EXPECT_EQ(abi[0].at("func_name"), "tn_add");
    // The flag is the string "true", not a boolean. value() turns a missing key into an empty
    // string, so an unlinked change fails here with the record printed instead of throwing.
    EXPECT_EQ(abi[0].value("is_api", ""), "true") << abi[0].dump();

    Strings messages = p.messages();
    const std::string abs_in = in;
    // The start message gives the work and output folders in full but the scanned folder as typed,
    // "in".
    EXPECT_NE(std::find(messages.begin(), messages.end(), "run rpm: " + p.work() + ", " + p.output() + ", in, "),
              messages.end());
    // One line per package pair, older build first whatever order the files were staged in: the
    // target packages were staged before the origin ones.
    EXPECT_EQ(compare_lines(messages), (Strings{"compare package between tnlib-1.0-1 and tnlib-2.0-1",
                                                "compare package between tnlib-data-1.0-1 and tnlib-data-2.0-1",
                                                "compare package between tnlib-devel-1.0-1 and tnlib-devel-2.0-1"}));
    // The closing message names both report files, so it has to be the last one logged.
    EXPECT_EQ(messages.back(),
              "scan arch: x86_64, json file path: " + json_path + ", html file path: " + stem + ".html");
}

// tn_add changes in a way the debug packages show; the ABI worker reads their folders from
// wherever it runs. Folders typed relative to the current folder give the records absolute ones
// give, and the report names the scanned folder as typed.
TEST(TarnixerRpm, RelativeFoldersGiveTheRecordsOfAbsoluteOnes) {
    // The absolute case must stay first: its records become the reference that the two relative
    // cases are held against.
    const struct {
        const char* name;
        bool relative_work, relative_input;
    } cases[] = {
        {"absolute", false, false},
        {"relative work and output folders", true, false},
        {"relative work, output and scanned folders", true, true},
    };
    Json reference;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own program and a freshly staged folder, because a scan moves the
        // packages and the same folder cannot be scanned twice.
        Program p;
        stage(p.root / "in", kTarget + kOrigin);
        Strings args;
        // These options belong to the program, not to rpm, so they go before the sub-command. They
        // resolve against p.root, the working directory given to run, which is why the report is
        // then looked for in p.root / "out".
        if (c.relative_work) args = {"-w", "w", "-output", "out"};
        args.insert(args.end(), {"rpm", "-p", c.relative_input ? std::string("in") : p.root / "in"});
        auto r = p.run(args, p.root.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto [json_path, doc] = report(c.relative_work ? p.root / "out" : p.output());
        ASSERT_FALSE(json_path.empty());
        EXPECT_EQ(doc.at("summary_info").at("input_data"), c.relative_input ? "in" : p.root / "in");
        Json info = info_by_name(doc);
        const Json& abi = info["tnlib"]["ifacediff"]["elf abi"].at(0);
        // Checked for the reference too. Without it, three runs that all missed the debug
        // information would agree with one another and pass.
        EXPECT_EQ(abi.at("changed_func_num"), 1) << abi.dump();
        // Null marks the first case, which has nothing to be compared with yet.
        if (reference.is_null()) {
            reference = doc.at("rpm_analyser_info_list");
            continue;
        }
        EXPECT_EQ(doc.at("rpm_analyser_info_list"), reference);
        for (const auto& m : p.messages()) EXPECT_FALSE(contains(m, "compared without debug information")) << m;
    }
}

// Report names carry a time in seconds. With 121 consecutive seconds taken, from now - 1 to now +
// 119, a run starting inside that span has to move on to now + 120, whichever second it starts in.
// The test therefore knows the name in advance, as long as the run picks it within the two
// minutes.
TEST(TarnixerRpm, ReportNamesOtherReportsTookAreLeftToThem) {
    Program p;
    const std::string in = p.root / "in";
    stage(in, kTarget + kOrigin);
    // Checks of the same package took every name from a second ago to two minutes on.
    const std::time_t now = std::time(nullptr);
    Strings taken;
    for (int i = -1; i < 120; ++i) {
        const std::string name = tool::TimeName("", "tnlib-2.0-1.src.rpm-", now + i).path();
        taken.push_back(name + ".html");
        taken.push_back(name + ".json");
        // The marker text shows later whether a file was overwritten, which the list of names
        // alone would not.
        testsupport::write_file(p.output() + "/" + name + ".json", "theirs");
        testsupport::write_file(p.output() + "/" + name + ".html", "theirs");
    }
    auto r = p.run({"rpm", "-p", in});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string mine = p.output() + "/" + tool::TimeName("", "tnlib-2.0-1.src.rpm-", now + 120).path();
    // Both new files must appear beside the 242 taken ones and nothing else. entries gives bare
    // names in sorted order, hence the basename calls and the sort.
    Strings expected = taken;
    expected.insert(expected.end(), {tool::ospath::basename(mine) + ".html", tool::ospath::basename(mine) + ".json"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(p.output()), expected);
    for (const std::string& name : taken) EXPECT_EQ(testsupport::read_file(p.output() + "/" + name), "theirs") << name;
    EXPECT_EQ(tool::json_load_file(mine + ".json")["summary_info"]["target_srpm"], "tnlib-2.0-1.src.rpm");
    EXPECT_EQ(p.messages().back(),
              "scan arch: x86_64, json file path: " + mine + ".json, html file path: " + mine + ".html");
}

TEST(TarnixerRpm, InvalidDirectoriesEndWithTheScansMessage) {
    // The `left` lists show how far each scan got: packages are already sorted into version
    // folders when the later checks refuse them. The architecture and source cases hold exactly
    // two versions, 1.0-1 and 2.0-1, so they pass the version check and reach their own.
    struct Case {
        const char* name;
        Strings files;
        std::string message;
        Strings left;  // entries of the directory afterwards
    } cases[] = {
        {"no package", {}, "path validation failed: No rpm package found in the path", {"notes.txt"}},
        {"one build",
         kOrigin,
         "data validation failed: Two different versions are required for comparison",
         {"1.0-1", "notes.txt"}},
        {"three builds",
         kOrigin + kTarget + Strings{"tnlib-3.0-1.noarch.rpm"},
         "data validation failed: Two different versions are required for comparison",
         {"1.0-1", "2.0-1", "3.0-1", "notes.txt"}},
        {"two architectures",
         kOrigin + Strings{"tnarm-2.0-1.aarch64.rpm"},
         "data validation failed: Two different archs do not support comparisonn",
         {"1.0-1", "2.0-1", "notes.txt"}},
        {"two sources",
         kOrigin + Strings{"tnother-2.0-1.noarch.rpm"},
         "data validation failed: More than two Source Rpm do not support comparison",
         {"1.0-1", "2.0-1", "notes.txt"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program p;
        const std::string in = p.root / "in";
        stage(in, c.files);
        // A file that is no package must stay where it is. It also makes the "no package" folder
        // one with content but nothing to compare.
        testsupport::write_file(in + "/notes.txt", "n");
        auto r = p.run({"rpm", "-p", in});
        EXPECT_EQ(r.status, 1);
        // These errors carry no code, so the text between "error_code: " and the comma is blank.
        EXPECT_EQ(r.out, "Abnormal exit, error_code: , error_msg: " + c.message + "\n");
        EXPECT_EQ(entries(in), c.left);
        EXPECT_TRUE(entries(p.output()).empty());
    }

    Program p;
    // An existing path that is a regular file gets its own message, different from that of a
    // folder without packages.
    testsupport::write_file(p.root / "file", "x");
    auto r = p.run({"rpm", "-p", p.root / "file"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Abnormal exit, error_code: , error_msg: path validation failed: The path is not a dir\n");

    // A scanned directory cannot be scanned again.
    const std::string in = p.root / "in";
    // The first scan succeeds and leaves only version folders at the top level. The second does
    // not look inside them, so it ends as if there were no packages.
    stage(in, kOrigin + kTarget);
    EXPECT_EQ(p.run({"rpm", "-p", in}).status, 0);
    r = p.run({"rpm", "-p", in});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Abnormal exit, error_code: , error_msg: path validation failed: No rpm package found in the path\n");
}

// A kernel development pair gets the kABI check and no file result of its own: one is made to
// hold its links.
TEST(TarnixerRpm, KernelDevelopmentPairKeepsItsLinksInAResultOfItsOwn) {
    Program p;  // no ksymcheck on the PATH: the one of tarnixer's build tree
    const std::string in = p.root / "in";
    fs::create_directories(in);
    // stage copies from the localbuild set only, so these exediff fixtures are copied by hand.
    for (const char* f : {"kernel-devel-6.6.0-14.ov1.x86_64.rpm", "kernel-devel-6.6.0-15.ov2.x86_64.rpm"})
        fs::copy_file(testsupport::fixture_rpm(f, "exediff"), in + "/" + f);
    auto r = p.run({"rpm", "-p", in});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto [json_path, doc] = report(p.output());
    Json info = info_by_name(doc);
    EXPECT_TRUE(info["kernel-devel"].contains("ksymdiff"));
    // Compared whole, so any file result beside the two link fields would fail the test.
    EXPECT_EQ(info["kernel-devel"]["treediff"], Json({{"link_file", Json::object()}, {"ret link", 0}}));
}

// One shared object without readable ELF symbols beside one that loses a function: both are
// reported, the first with libabigail's reason, on the page too.
TEST(TarnixerRpm, ObjectThatCannotBeComparedKeepsTheOthersResults) {
    Program p;
    const std::string in = p.root / "in";
    fs::create_directories(in);
    for (const char* f : {"abistub-1.0-1.x86_64.rpm", "abistub-2.0-1.x86_64.rpm"})
        fs::copy_file(testsupport::fixture_rpm(f, "abistub"), in + "/" + f);
    auto r = p.run({"rpm", "-p", in});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto [json_path, doc] = report(p.output());
    Json info = info_by_name(doc);
    const Json abi = info["abistub"]["ifacediff"];
    // Must come before the lookups below: abi is const, and [] on a const object cannot add a
    // missing key.
    ASSERT_TRUE(abi.contains("elf abi")) << abi.dump();
    // libshrink, which lost a function, and libstub, which could not be read, make the 2; the
    // unchanged libsame adds nothing.
    EXPECT_EQ(abi.at("ret elf"), 2);
    // Keyed by the old soname so that the checks do not depend on the order of the records.
    Json by_name = Json::object();
    for (const Json& rec : abi["elf abi"]) by_name[rec["old_so_name"].get<std::string>()] = rec;
    EXPECT_EQ(by_name["libshrink.so.1"]["removed_func_num"], 1);
    EXPECT_EQ(by_name["libshrink.so.1"]["changed_detail"][0]["func_name"], "shrink_gone");
    EXPECT_EQ(by_name["libsame.so.1"]["abi_comp"], 0);
    // An object that cannot be read counts as a difference, not as compatible, and its record
    // carries the reason in abi_error.
    EXPECT_EQ(by_name["libstub.so.1"]["abi_comp"], 1);
    const std::string reason = "cannot read the ELF symbols of /usr/lib64/libstub.so.1";
    EXPECT_EQ(by_name["libstub.so.1"]["abi_error"], reason);
    EXPECT_EQ(info["abistub"]["abi_comp"], 2);
    // The failure stays with the one object; this message would mean that it was reported as an
    // error of the comparison instead.
    for (const std::string& m : p.messages()) EXPECT_EQ(m.find("abi parse error"), std::string::npos) << m;
    const std::string page = testsupport::read_file(json_path.substr(0, json_path.size() - 5) + ".html");
    EXPECT_TRUE(contains(page, reason)) << "the page holds the reason";
}
