// Options from the configuration file and the data sub-command's fields; the reader beneath.
#include "ovdata/opt.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ovdata/config.hpp"
#include "ovdata/const.hpp"
#include "support/tempdir.hpp"
#include "tool/config/settings.hpp"

namespace {

using ovdata::Config;
using ovdata::Option;
using tool::Json;

using Str = std::optional<std::string>;
// Short name for an absent value, used both to fill the optional members of a case and to compare
// Option's fields.
constexpr std::nullopt_t unset = std::nullopt;

// Compared as a whole with the text of the error, so the spacing matters: this list has a blank
// after each comma, the one for task has none.
const char* kArchMsg =
    "option: invalid value for option 'arch', it should be one of ['x86_64', 'aarch64', 'loongarch64']";
const char* kTaskMsg = "option: invalid value for option 'task', it should be one of ['all','abi','repodata']";

/// The data sub-command's fields, every one unset unless `given` names it.
Json args(Json given = Json::object()) {
    // Each field is present with a null value, so a test names just the fields it cares about.
    Json a = Json::object();
    for (const char* f :
         {"config_file", "output_dir", "src_os_name", "dst_os_name", "src_repo", "dst_repo", "src_debug_repo",
          "dst_debug_repo", "arch", "log_level", "log_dir", "tmp_dir", "thread_pool_size", "skip_src_rpms", "task"})
        a[f] = nullptr;
    // A name outside the list above would be added as one more field, not refused, so a misspelt
    // one makes a case test nothing.
    for (auto& [k, v] : given.items()) a[k] = v;
    return a;
}

// Two keys differ from the names of their fields: output fills output_dir and skip-src-rpm fills
// skip_src_rpms. The log level and task differ from the defaults debug and all, so a default
// cannot pass for a value that was read.
const char* kFullFile = "[global]\n"
                        "src-os-name = rel1\n"
                        "dst-os-name = rel2\n"
                        "src-repo = /repo/1\n"
                        "dst-repo = /repo/2\n"
                        "src-debug-repo = /debug/1\n"
                        "dst-debug-repo = /debug/2\n"
                        "arch = x86_64\n"
                        "log-level = info\n"
                        "log-dir = /logs\n"
                        "thread-pool-size = 4\n"
                        "tmp-dir = /scratch\n"
                        "output = /out\n"
                        "skip-src-rpm = kernel,glibc\n"
                        "task = repodata\n";

// One row of the table: the two sources of settings, the outcome of the load, and the state it
// must leave in Option.
struct Case {
    const char* name;
    std::optional<std::string> ini;  // nothing: a file without any section
    Json given;
    // The full text of the OptionError; nothing means that the load must succeed.
    std::optional<std::string> error;
    // Called after a failed load too, to pin down which fields had been assigned by then.
    std::function<void()> check;
};

// Option keeps its values in static members shared by the whole process, so they are cleared on
// both sides of each test.
class OptionLoad : public ::testing::Test {
protected:
    void SetUp() override { Option::reset(); }
    void TearDown() override { Option::reset(); }
};

TEST_F(OptionLoad, EdgeCases) {
    std::vector<Case> cases = {
        {"no section, nothing given",
         unset,
         {},
         unset,
         [] {
             // Without a section global the log level and the task fall back to defaults, while
             // the other settings stay unset and raise no error.
             EXPECT_EQ(Option::log_level, Str("debug"));
             EXPECT_EQ(Option::task, Str("all"));
             EXPECT_TRUE(Option::skip_src_rpms.empty());
             EXPECT_EQ(Option::arch, unset);
             EXPECT_EQ(Option::thread_pool_size, unset);
             EXPECT_EQ(Option::output_dir, unset);
             EXPECT_EQ(Option::src_os_name, unset);
             EXPECT_EQ(Option::log_dir, unset);
             EXPECT_EQ(Option::tmp_dir, unset);
         }},
        {"no section, command-line arch only",
         unset,
         {{"arch", "aarch64"}},
         unset,
         [] {
             // With no section in the file, the command-line value alone satisfies the check. Once
             // the section exists, the file must carry a valid arch itself, as the case "file
             // without arch" shows.
             EXPECT_EQ(Option::arch, Str("aarch64"));
             EXPECT_EQ(Option::task, Str("all"));
             EXPECT_EQ(Option::log_level, Str("debug"));
             EXPECT_EQ(Option::thread_pool_size, unset);
         }},
        {"whole file, nothing given",
         std::string(kFullFile),
         {},
         unset,
         [] {
             EXPECT_EQ(Option::src_os_name, Str("rel1"));
             EXPECT_EQ(Option::dst_os_name, Str("rel2"));
             EXPECT_EQ(Option::src_repo, Str("/repo/1"));
             EXPECT_EQ(Option::dst_repo, Str("/repo/2"));
             EXPECT_EQ(Option::src_debug_repo, Str("/debug/1"));
             EXPECT_EQ(Option::dst_debug_repo, Str("/debug/2"));
             EXPECT_EQ(Option::arch, Str("x86_64"));
             EXPECT_EQ(Option::log_level, Str("info"));
             EXPECT_EQ(Option::log_dir, Str("/logs"));
             EXPECT_EQ(Option::thread_pool_size, 4);
             EXPECT_EQ(Option::tmp_dir, Str("/scratch"));
             EXPECT_EQ(Option::output_dir, Str("/out"));
             EXPECT_EQ(Option::skip_src_rpms, (std::vector<std::string>{"kernel", "glibc"}));
             // Ties the word written in the file to the constant that the code passes around.
             EXPECT_EQ(Option::task, Str(ovdata::TASK::REPO));
         }},
        // clang-format off
        {"command line wins over the file", std::string(kFullFile),
         {{"output_dir", "/cli-out"}, {"src_os_name", "a"}, {"dst_os_name", "b"}, {"src_repo", "/r1"},
          {"dst_repo", "/r2"}, {"src_debug_repo", "/d1"}, {"dst_debug_repo", "/d2"}, {"arch", "loongarch64"},
          {"log_level", "warning"}, {"thread_pool_size", 9}, {"tmp_dir", "/t"}, {"log_dir", "/l"},
          // clang-format on
          {"task", "abi"}},
         unset,
         [] {
             // Each field checked here has a value in both sources. The skip list is left out
             // because its two sources are merged, not overridden; a later case covers that.
             EXPECT_EQ(Option::output_dir, Str("/cli-out"));
             EXPECT_EQ(Option::src_os_name, Str("a"));
             EXPECT_EQ(Option::dst_os_name, Str("b"));
             EXPECT_EQ(Option::src_repo, Str("/r1"));
             EXPECT_EQ(Option::dst_repo, Str("/r2"));
             EXPECT_EQ(Option::src_debug_repo, Str("/d1"));
             EXPECT_EQ(Option::dst_debug_repo, Str("/d2"));
             EXPECT_EQ(Option::arch, Str("loongarch64"));
             EXPECT_EQ(Option::log_level, Str("warning"));
             EXPECT_EQ(Option::thread_pool_size, 9);
             EXPECT_EQ(Option::tmp_dir, Str("/t"));
             EXPECT_EQ(Option::log_dir, Str("/l"));
             EXPECT_EQ(Option::task, Str("abi"));
         }},
        {"empty texts and pool size 0 count as not given",
         std::string(kFullFile),
         {{"output_dir", ""}, {"arch", ""}, {"task", ""}, {"thread_pool_size", 0}, {"skip_src_rpms", ""}},
         unset,
         [] {
             EXPECT_EQ(Option::output_dir, Str("/out"));
             EXPECT_EQ(Option::arch, Str("x86_64"));
             EXPECT_EQ(Option::task, Str("repodata"));
             // A 0 from the command line does not replace the 4 of the file.
             EXPECT_EQ(Option::thread_pool_size, 4);
             EXPECT_EQ(Option::skip_src_rpms, (std::vector<std::string>{"kernel", "glibc"}));
         }},
        {"pool size 0 without a file stays unset",
         unset,
         {{"thread_pool_size", 0}},
         unset,
         [] { EXPECT_EQ(Option::thread_pool_size, unset); }},
        {"bad file arch beside a good command-line one",
         std::string("[global]\nsrc-os-name = rel1\narch = sw_64\ntask = all\n"),
         {{"arch", "x86_64"}},
         std::string(kArchMsg),
         [] {
             EXPECT_EQ(Option::src_os_name, Str("rel1"));  // assigned before the check
             // The file's arch is checked before the command line is applied, so a good value
             // there cannot rescue a bad one here.
             EXPECT_EQ(Option::arch, Str("sw_64"));        // the failing file value is kept
             EXPECT_EQ(Option::log_dir, unset);            // never reached
         }},
        {"file without arch",
         std::string("[global]\ntask = all\n"),
         {{"arch", "x86_64"}},
         std::string(kArchMsg),
         [] { EXPECT_EQ(Option::arch, unset); }},
        {"file without task",
         std::string("[global]\narch = aarch64\noutput = /o\nthread-pool-size = 3\n"),
         {{"task", "all"}},
         std::string(kTaskMsg),
         [] {
             // The file's arch, output and pool size are taken over before the task is checked, so
             // they survive the failure.
             EXPECT_EQ(Option::arch, Str("aarch64"));
             EXPECT_EQ(Option::output_dir, Str("/o"));
             EXPECT_EQ(Option::thread_pool_size, 3);
             // The default all applies only when the section is missing altogether; here it
             // exists, and the command line's all does not fill the gap either.
             EXPECT_EQ(Option::task, unset);
         }},
        {"command-line task in the wrong case",
         unset,
         {{"src_os_name", "s"}, {"task", "ALL"}},
         std::string(kTaskMsg),
         [] {
             EXPECT_EQ(Option::src_os_name, Str("s"));
             EXPECT_EQ(Option::task, Str("all"));  // the failing command-line value is not copied
         }},
        {"command-line arch outside the list",
         unset,
         {{"arch", "mips64el"}, {"output_dir", "/o"}},
         std::string(kArchMsg),
         [] {
             // The output directory is copied before the arch is checked, hence it is set although
             // the load failed.
             EXPECT_EQ(Option::output_dir, Str("/o"));
             EXPECT_EQ(Option::arch, unset);
         }},
        {"file task in the wrong case",
         std::string("[global]\narch = x86_64\ntask = Abi\n"),
         {},
         std::string(kTaskMsg),
         [] { EXPECT_EQ(Option::task, Str("Abi")); }},
        {"section without log-level",
         std::string("[global]\narch = x86_64\ntask = all\n"),
         {},
         unset,
         [] { EXPECT_EQ(Option::log_level, Str("debug")); }},
        {"merged skip lists keep blanks and empty names",
         std::string("[global]\narch = x86_64\ntask = all\nskip-src-rpm = a, b,,c,\n"),
         {{"skip_src_rpms", " d,e"}},
         unset,
         [] {
             // The file's "a, b,,c," splits at each comma into five pieces, the last one empty; "
             // d,e" then adds two more behind them. Nothing is trimmed or dropped, so " b" keeps
             // its blank.
             EXPECT_EQ(Option::skip_src_rpms, (std::vector<std::string>{"a", " b", "", "c", "", " d", "e"}));
         }},
        {"empty file skip list adds nothing",
         std::string("[global]\narch = x86_64\ntask = all\nskip-src-rpm =\n"),
         {{"skip_src_rpms", "x"}},
         unset,
         [] { EXPECT_EQ(Option::skip_src_rpms, (std::vector<std::string>{"x"})); }},
        {"output_dir from the file's output key",
         std::string("[global]\narch = x86_64\ntask = all\noutput = /db\n"),
         {},
         unset,
         [] { EXPECT_EQ(Option::output_dir, Str("/db")); }},
        {"other sections are not read",
         std::string("[other]\narch = sw_64\n"),
         {},
         unset,
         [] { EXPECT_EQ(Option::arch, unset); }},
    };
    testsupport::TempDir dir("opt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each case needs its own reset. Otherwise values
        // of the case before would show through and the skip list would keep growing.
        Option::reset();
        const std::string path = dir / "ovdata.conf";
        // A case without ini text still gets a file, because a path given explicitly must exist; a
        // lone comment line gives it no section.
        testsupport::write_file(path, c.ini.value_or("# nothing\n"));
        Config config(path);
        try {
            Option::load(config, args(c.given));
            EXPECT_FALSE(c.error) << "no error raised";
        } catch (const ovdata::OptionError& e) {
            // When no error was expected, c.error is empty and the comparison fails showing the
            // text that was raised.
            EXPECT_EQ(c.error, Str(e.what()));
        }
        c.check();
    }
}

TEST_F(OptionLoad, SecondLoadAppendsSkipPieces) {
    testsupport::TempDir dir("opt");
    testsupport::write_file(dir / "c.conf", "[global]\narch = x86_64\ntask = all\nskip-src-rpm = a\n");
    Config config(dir / "c.conf");
    Option::load(config, args({{"skip_src_rpms", "b"}}));
    // The first load leaves a, b; this one appends the file's a again, since load does not clear
    // the list. A caller wanting a fresh list has to call Option::reset() first.
    Option::load(config, args());
    EXPECT_EQ(Option::skip_src_rpms, (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(OptionLoad, ARequiredSettingNamesItsFlagAndKeyWhenUnset) {
    testsupport::TempDir dir("opt");
    // A valid arch and task are needed for the load to get through its checks; tmp-dir is left out
    // for the second half of the test.
    testsupport::write_file(dir / "c.conf", "[global]\narch = x86_64\ntask = all\n");
    Option::load(Config(dir / "c.conf"), args({{"src_os_name", "rel1"}}));
    EXPECT_EQ(Option::required(Option::src_os_name, "src-os-name"), "rel1");
    try {
        (void)Option::required(Option::tmp_dir, "tmp-dir");
        FAIL() << "no error";
    } catch (const tool::TypeError& e) {
        // The one name passed in serves twice in the text, as the flag with two dashes in front
        // and as the key in the file.
        EXPECT_STREQ(e.what(),
                     "no tmp-dir given (--tmp-dir, or tmp-dir in the section global of the configuration file)");
    }
}

TEST_F(OptionLoad, ReaderErrorsPassUnchanged) {
    testsupport::TempDir dir("opt");
    testsupport::write_file(dir / "bad.conf", "[global]\narch = x86_64\nthread-pool-size = x\ntask = all\n");
    // Building the reader succeeds: the pool size is still plain text here and is turned into a
    // number only when load asks for it.
    Config config(dir / "bad.conf");
    try {
        Option::load(config, args());
        FAIL() << "no error";
    } catch (const tool::ValueError& e) {
        // The reader's own ValueError comes through; load does not turn it into an OptionError.
        EXPECT_STREQ(e.what(), "[global] thread-pool-size is not a whole number: 'x'");
    }
    // Assigned before the pool size was read, so a load that throws leaves Option partly filled.
    EXPECT_EQ(Option::arch, Str("x86_64"));

    const std::string missing = dir / "missing.conf";
    try {
        // A path named by the caller must exist, unlike the default one, whose absence is
        // accepted.
        Config c(missing);
        FAIL() << "no error";
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, ENOENT);
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing + "'");
    }
}

TEST(OvdataConfig, ValuesFallbacksAndIntegers) {
    testsupport::TempDir dir("cfg");
    testsupport::write_file(dir / "c.conf", "[global]\nArch = x86_64\nsize = 12\nneg = -3\nunder = 1_000\nplus = +7\n"
                                            "hex = 0x10\nblank =\nhuge = 99999999999999999999\n");
    Config c(dir / "c.conf");
    EXPECT_TRUE(c.has_section("global"));
    // Section names are matched with their case, while keys are not: Arch in the file is found as
    // arch below.
    EXPECT_FALSE(c.has_section("GLOBAL"));
    EXPECT_EQ(c.get("global", "arch"), Str("x86_64"));  // keys without case
    EXPECT_EQ(c.get("global", "absent"), unset);
    // A missing section is answered like a missing key, with no value and no error.
    EXPECT_EQ(c.get("nosection", "arch"), unset);
    EXPECT_EQ(c.get("global", "absent", "debug"), "debug");
    // The fallback stands in only for an absent key; a key with nothing after the equals sign is
    // present and yields the empty text.
    EXPECT_EQ(c.get("global", "blank", "debug"), "");
    EXPECT_EQ(c.get_int("global", "size"), 12);
    EXPECT_EQ(c.get_int("global", "neg"), -3);
    // Underscores between digits and a leading plus sign are accepted, so 1_000 reads as 1000.
    EXPECT_EQ(c.get_int("global", "under"), 1000);
    EXPECT_EQ(c.get_int("global", "plus"), 7);
    EXPECT_EQ(c.get_int("global", "absent"), unset);
    // An absent key gives no value, but a present one must be a decimal number that fits: 0x10 has
    // a prefix, blank has no digits, and the twenty nines of huge exceed 64 bits.
    for (const char* key : {"hex", "blank", "huge"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(c.get_int("global", key), tool::ValueError);
    }
    try {
        c.get_int("global", "hex");
    } catch (const tool::ValueError& e) {
        EXPECT_STREQ(e.what(), "[global] hex is not a whole number: '0x10'");
    }
}

TEST(OvdataConfig, DefaultFileMayBeMissing) {
    const std::string path = Config::default_path();
    EXPECT_EQ(path, tool::settings::system_path("/etc/ovdata.conf"));
    // Clears a file left by an earlier run. The result is ignored because the file is usually not
    // there.
    std::remove(path.c_str());
    Config missing;
    EXPECT_FALSE(missing.has_section("global"));

    testsupport::write_file(path, "[global]\narch = aarch64\n");
    Config present;
    EXPECT_EQ(present.get("global", "arch"), Str("aarch64"));
    // Removed again so that a later test building a Config without a path does not pick up this
    // arch.
    std::remove(path.c_str());
}

}  // namespace
