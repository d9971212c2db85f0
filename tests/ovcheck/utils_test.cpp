// Error kinds, configuration, logging, the command runner and the whole-body decompressor.
#include "ovcheck/utils/utils.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyregex.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"

using namespace ovcheck;
using testsupport::TempDir;

namespace {

// Gives back a closure that throws E itself, not a base class, so one table can hold throwers of
// different types behind the same signature. The message is captured by copy, so the closure stays
// valid after the argument is gone.
template <class E>
std::function<void()> raiser(const std::string& msg) {
    return [msg] { throw E(msg); };
}

// One row of the error table. The thrower is type-erased, so the name is what ties a row to the
// type it is expected to throw.
struct Kind {
    const char* name;
    std::function<void()> raise;
    const char* description;
};

// The order of the rows matters: the message of a row holds its position, and the test below
// rebuilds the expected text from its own counter. A row put in the middle shifts the numbers of
// those after it.
std::vector<Kind> kinds() {
    return {{"CheckError", raiser<CheckError>("m0"), CheckError::description},
            {"HTTPError", raiser<HTTPError>("m1"), HTTPError::description},
            {"GetFileError", raiser<GetFileError>("m2"), GetFileError::description},
            {"GetConfigError", raiser<GetConfigError>("m3"), GetConfigError::description},
            {"ParseELFError", raiser<ParseELFError>("m4"), ParseELFError::description},
            {"ArgsError", raiser<ArgsError>("m5"), ArgsError::description},
            {"ShellException", raiser<ShellException>("m6"), ShellException::description},
            {"SQLException", raiser<SQLException>("m7"), SQLException::description},
            {"NotSuppordError", raiser<NotSuppordError>("m8"), NotSuppordError::description},
            {"ValidateError", raiser<ValidateError>("m9"), ValidateError::description},
            {"ConfigError", raiser<ConfigError>("m10"), ConfigError::description},
            {"FileNotFoundError", raiser<FileNotFoundError>("m11"), FileNotFoundError::description},
            {"DownloadError", raiser<DownloadError>("m12"), DownloadError::description},
            {"FileTypeError", raiser<FileTypeError>("m13"), FileTypeError::description},
            {"NotInstalledError", raiser<NotInstalledError>("m14"), NotInstalledError::description},
            {"XMLParseError", raiser<XMLParseError>("下载失败 m15"), XMLParseError::description}};
}

}  // namespace

TEST(CheckErrors, EveryKindIsACheckErrorWithItsMessageAsText) {
    int i = 0;
    for (auto& k : kinds()) {
        SCOPED_TRACE(k.name);
        // Row 3 must say "m3", row 14 "m14". Row 15 is the exception and carries non-ASCII text,
        // which shows that such a message comes back byte for byte.
        std::string expected = i == 15 ? "下载失败 m15" : "m" + std::to_string(i);
        // The error is caught as the base type, so kind() has to give the name of the thrown type
        // through a base reference.
        testsupport::expect_error<CheckError>([&] { k.raise(); },
                                              [&](const CheckError& e) {
                                                  EXPECT_EQ(e.what(), expected);
                                                  EXPECT_STREQ(e.kind(), k.name);
                                              });
        EXPECT_NE(std::string(k.description), "");
        ++i;
    }
    EXPECT_STREQ(CheckError::description, "兼容性检查基类");
    EXPECT_TRUE(std::string(FileNotFoundError::description).starts_with("文件找不到异常,"));
}

TEST(CheckErrors, KindsDoNotCatchEachOtherNorTheSystemsMissingFileError) {
    // Tells whether the HTTPError handler took the exception. The catch-all swallows other types,
    // so they end as false instead of leaving the test.
    auto caught_as_http = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const HTTPError&) {
            return true;
        } catch (...) {
        }
        return false;
    };
    EXPECT_FALSE(caught_as_http(raiser<DownloadError>("x")));
    EXPECT_TRUE(caught_as_http(raiser<HTTPError>("x")));

    bool os_caught = false;
    try {
        // The inner handler would take the error if FileNotFoundError derived from tool::OSError.
        // Since it does not, the error passes on to the outer handler and os_caught stays false.
        try {
            throw FileNotFoundError("ours");
        } catch (const tool::OSError&) {
            os_caught = true;
        }
    } catch (const FileNotFoundError& e) {
        EXPECT_STREQ(e.what(), "ours");
    }
    EXPECT_FALSE(os_caught);
    bool ours_caught = false;
    try {
        // The same check the other way round: a file the system cannot find raises tool::OSError
        // with ENOENT, which a handler for FileNotFoundError must let through.
        try {
            tool::read_file("/nonexistent/ovcheck-file");
        } catch (const FileNotFoundError&) {
            ours_caught = true;
        }
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, ENOENT);
    }
    EXPECT_FALSE(ours_caught);
}

// The tests here share the one object behind conf(), so its settings are emptied both before and
// after a test. Without that, a version or output path set by one test would show up in the next.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TARNIXER_OVCHECK_ROOT", root.path().c_str(), 1);
        conf().rwconf = tool::Json::object();
    }
    void TearDown() override {
        conf().rwconf = tool::Json::object();
        ::unsetenv("TARNIXER_OVCHECK_ROOT");
    }
    // A member, so the directory exists before SetUp puts its path in the environment and is still
    // there when TearDown runs.
    TempDir root{"ovroot"};
};

TEST_F(ConfigTest, FreshSettingsUseTheirDefaults) {
    struct utsname u {};
    ::uname(&u);
    // The expected paths are built from the resolved root because root_path() resolves links, and
    // the temporary directory itself may lie behind one.
    std::string real_root = tool::fs::real_path_lenient(root.path());
    EXPECT_EQ(&BaseConfig::instance(), &conf());
    EXPECT_EQ(conf().root_path(), real_root);
    EXPECT_FALSE(conf().console_log());
    EXPECT_EQ(conf().output(), real_root + "/output");
    EXPECT_TRUE(conf().repo_url().empty());
    // Unset is not the same as empty: here the address tests as false, while after
    // set_app_check_repo("") it compares equal to an empty string.
    EXPECT_FALSE(conf().base_url());
    EXPECT_FALSE(conf().app_check_repo());
    EXPECT_EQ(conf().arch(), u.machine);
    // Release names and versions have no default. Reading one before it is set throws KeyError, so
    // callers must set them first.
    EXPECT_THROW(conf().target_version(), tool::KeyError);
    EXPECT_THROW(conf().dest_os(), tool::KeyError);
    EXPECT_THROW(conf().origin_version(), tool::KeyError);
    EXPECT_THROW(conf().src_os(), tool::KeyError);
}

TEST_F(ConfigTest, RootPathResolvesLinks) {
    TempDir links("ovlink");
    ASSERT_EQ(::symlink(root.path().c_str(), (links / "root").c_str()), 0);
    ::setenv("TARNIXER_OVCHECK_ROOT", (links / "root").c_str(), 1);
    EXPECT_EQ(conf().root_path(), tool::fs::real_path_lenient(root.path()));
}

TEST_F(ConfigTest, ReleaseNamesScriptNamesAndDataFile) {
    conf().set_origin_os("ov-os");
    conf().set_origin_version("10-sp-1");
    conf().set_target_os("tg");
    conf().set_target_version("2-0");
    conf().set_arch("loongarch64");
    // Hyphens are taken out of a version when it is read, not when it is stored: "10-sp-1" reads
    // as "10sp1" and "2-0" as "20", while rwconf still holds "2-0".
    EXPECT_EQ(conf().origin_version(), "10sp1");
    EXPECT_EQ(conf().target_version(), "20");
    EXPECT_EQ(conf().rwconf["target_version"], "2-0");
    // The OS name keeps its hyphen; only the version loses its own. So "ov-os" and "10-sp-1" join
    // to "ov-os10sp1".
    EXPECT_EQ(conf().src_os(), "ov-os10sp1");
    EXPECT_EQ(conf().dest_os(), "tg20");
    EXPECT_EQ(conf().elf_db_list(), (std::vector<std::string>{"ov-os10sp1-tg20/loongarch64/ov-os10sp1-tg20.sql",
                                                              "ov-os10sp1-tg20/loongarch64/tg20.sql"}));
    EXPECT_EQ(conf().ldd_db_list(), (std::vector<std::string>{"ov-os10sp1-tg20/loongarch64/tg20/primary.sql"}));
    EXPECT_EQ(conf().db_path(), tool::fs::real_path_lenient(root.path()) + "/db/ov-os10sp1-tg20.db");
    // Asking for the database path creates nothing, unlike the output directories, which are made
    // when read.
    EXPECT_FALSE(tool::ospath::exists(conf().db_path()));
}

TEST_F(ConfigTest, RepositoryListsAndDownloadAddress) {
    // Trailing slashes shrink to exactly one, and a URL without one gains it. Empty text gives an
    // empty list, but an empty piece between two commas becomes "/". A blank after a comma is kept
    // as part of the URL.
    struct Case {
        const char* text;
        std::vector<std::string> urls;
    } cases[] = {
        {"", {}},
        {"http://a/r///", {"http://a/r/"}},
        {"http://a/x,http://b/y/", {"http://a/x/", "http://b/y/"}},
        {"http://a/x,,http://b", {"http://a/x/", "/", "http://b/"}},
        {"http://a, http://b", {"http://a/", " http://b/"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        conf().set_repo_url(c.text);
        EXPECT_EQ(conf().repo_url(), c.urls);
    }
    conf().set_app_check_repo("http://h/data///");
    EXPECT_EQ(conf().base_url(), "http://h/data/");
    // An empty address stays empty and does not become "/", unlike an empty piece in the
    // repository list.
    conf().set_app_check_repo("");
    EXPECT_EQ(conf().base_url(), "");
}

TEST_F(ConfigTest, OutputDirectoriesAreMadeAtEveryRead) {
    TempDir out("ovout");
    // The trailing slash must not double up: the paths below are expected with a single slash
    // before "json" and "logs".
    conf().rwconf["output"] = out.path() + "/";
    EXPECT_EQ(conf().output_jsondir(), out.path() + "/json");
    EXPECT_TRUE(tool::ospath::isdir(out / "json"));
    // The second read finds the directory already there and must return the same path without
    // failing.
    EXPECT_EQ(conf().output_jsondir(), out.path() + "/json");
    EXPECT_EQ(conf().output_logdir(), out.path() + "/logs");
    // An empty setting counts as unset and falls back to the default under the root.
    conf().rwconf["output"] = "";
    EXPECT_EQ(conf().output(), tool::fs::real_path_lenient(root.path()) + "/output");

    testsupport::write_file(out / "plain", "x");
    // output() hands back a path that is a regular file without complaint. The error comes only
    // when a directory has to be made beneath it.
    conf().rwconf["output"] = out / "plain";
    EXPECT_EQ(conf().output(), out / "plain");
    EXPECT_THROW(conf().output_htmldir(), tool::OSError);
}

// Logging: the layout, repeated configuration and per-handler levels.
class LogTest : public ::testing::Test {
protected:
    // update_log_config changes the shared defaults in place, so a full copy is taken here and
    // written back in TearDown.
    void SetUp() override { saved = LOGGING_CONFIG_DEFAULTS(); }
    void TearDown() override {
        LOGGING_CONFIG_DEFAULTS() = saved;
        // Handlers belong to the loggers and outlive a test. Left attached, they would carry on
        // into the next test with a log file in a directory that is about to be removed.
        logger().set_handlers({});
        tool::get_logger("ovcheck.CollectSystemState").set_handlers({});
    }
    // Counts repeats rather than presence, since repeated configuration may list a handler name
    // more than once.
    static int count(const tool::Json& list, const std::string& name) {
        int n = 0;
        for (auto& x : list) n += x == name;
        return n;
    }
    tool::Json saved;
    TempDir dir{"ovlog"};
};

TEST_F(LogTest, DefaultsHoldTheDocumentedLayout) {
    const tool::Json& c = LOGGING_CONFIG_DEFAULTS();
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(
        tool::json_dumps(c["handlers"]["default"]),
        R"({"level": "DEBUG", "class": "logging.handlers.RotatingFileHandler", "formatter": "default_fmt", "filename": "ovcheck.log"})");
    EXPECT_EQ(c["formatters"]["default_fmt"]["format"],
              "[%(asctime)s.%(msecs)03d] %(levelname)s %(name)s %(filename)s:%(lineno)s  %(message)s");
    std::vector<std::string> keys;
    for (auto& [k, v] : c.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "disable_existing_loggers", "root", "loggers", "handlers",
                                              "formatters"}));
}

TEST_F(LogTest, RecordsGoToFileAndConsoleInTheLayoutOnceEachAfterRepeatedCalls) {
    update_log_config({}, dir.path(), true);
    update_log_config({}, dir.path(), true);  // the file name is absolute now and stays
    const tool::Json& c = LOGGING_CONFIG_DEFAULTS();
    EXPECT_EQ(c["handlers"]["default"]["filename"], dir.path() + "/ovcheck.log");
    // Two calls leave "console" in the list twice. The line counts below show that a record is
    // still written only once.
    EXPECT_EQ(count(c["root"]["handlers"], "console"), 2);
    EXPECT_EQ(count(c["loggers"]["ovcheck.CollectSystemState"]["handlers"], "console"), 2);

    ::testing::internal::CaptureStdout();
    logger().debug("dbg message");
    logger().info("信息 message");
    tool::get_logger("ovcheck.CollectSystemState").debug("collector debug");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string file = tool::read_file(dir / "ovcheck.log");

    // The file name in the layout is that of the calling source file, so this pattern must change
    // if this file is renamed. The line number is matched as any digits.
    tool::PyRegex line(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (DEBUG|INFO) (root|ovcheck\.CollectSystemState) utils_test\.cpp:\d+  .*)");
    auto file_lines = tool::py_splitlines(file);
    // Three records were logged and three lines are expected, so the collector's record must not
    // be written a second time through the root logger.
    ASSERT_EQ(file_lines.size(), 3u) << file;
    for (auto& l : file_lines) EXPECT_TRUE(line.matches(l)) << l;
    EXPECT_NE(file_lines[0].find("] DEBUG root utils_test.cpp:"), std::string::npos);
    EXPECT_NE(file_lines[1].find("INFO root utils_test.cpp:"), std::string::npos);
    EXPECT_TRUE(file_lines[1].ends_with("  信息 message"));
    EXPECT_NE(file_lines[2].find("DEBUG ovcheck.CollectSystemState "), std::string::npos);
    auto out_lines = tool::py_splitlines(out);
    ASSERT_EQ(out_lines.size(), 1u) << out;  // DEBUG never reaches the console
    EXPECT_TRUE(out_lines[0].ends_with("  信息 message"));
}

TEST_F(LogTest, ConsoleOnlyForTheBooleanTrueAndKeptFromEarlierCalls) {
    // Values that Python would treat as true, such as 1 and "yes", do not switch the console on;
    // only the boolean does.
    for (tool::Json flag : {tool::Json(1), tool::Json("yes"), tool::Json(false)}) {
        update_log_config({}, dir.path(), flag);
        EXPECT_EQ(count(LOGGING_CONFIG_DEFAULTS()["root"]["handlers"], "console"), 0) << flag.dump();
    }
    update_log_config({}, dir.path(), true);
    // False adds nothing but also takes nothing away, so the entry from the call before remains
    // and the count is 1.
    update_log_config({}, dir.path(), false);
    EXPECT_EQ(count(LOGGING_CONFIG_DEFAULTS()["root"]["handlers"], "console"), 1);
    ::testing::internal::CaptureStdout();
    logger().info("still on the console");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("still on the console"), std::string::npos);
}

TEST_F(LogTest, RelativeThenAbsoluteDirectoryJoinsAndMissingDirectoryFails) {
    // A directory named relative to the working directory.
    std::string rel = "ovlog-rel-" + std::to_string(::getpid());
    tool::fs::makedirs(rel, 0777, true);
    update_log_config({}, rel, false);
    // A relative directory gives a relative file name, which is why the next call still joins its
    // own directory in front of it.
    EXPECT_EQ(LOGGING_CONFIG_DEFAULTS()["handlers"]["default"]["filename"], rel + "/ovcheck.log");
    EXPECT_TRUE(tool::ospath::isfile(rel + "/ovcheck.log"));
    TempDir other("ovlog2");
    // The joined path is the new directory, then rel, then ovcheck.log. No rel directory exists in
    // there, so opening the file fails.
    EXPECT_THROW(update_log_config({}, other.path(), false), tool::OSError);
    // The new name is already stored although the call threw: a failed call leaves the defaults
    // changed.
    EXPECT_EQ(LOGGING_CONFIG_DEFAULTS()["handlers"]["default"]["filename"], other.path() + "/" + rel + "/ovcheck.log");
    // Handlers are dropped before the directory is removed, so none is left attached to a file
    // inside it.
    logger().set_handlers({});
    tool::fs::remove_tree(rel);
}

TEST_F(LogTest, ACallersConfigurationIsAppliedUnchanged) {
    tool::Json own = {{"version", 1},
                      {"root", {{"level", "WARNING"}, {"handlers", {"f"}}}},
                      {"handlers", {{"f", {{"class", "logging.FileHandler"}, {"filename", dir / "own.log"}}}}}};
    // With a configuration of the caller's own, the directory and console arguments have no
    // effect: "/nonexistent" causes no error and the defaults stay as they were.
    update_log_config(own, "/nonexistent", true);
    EXPECT_EQ(LOGGING_CONFIG_DEFAULTS(), saved);
    logger().info("below the level");
    logger().error("kept");
    // No formatter is named for this handler, so the line is the bare message. The info record is
    // missing because the root level is WARNING.
    EXPECT_EQ(tool::read_file(dir / "own.log"), "kept\n");
    // TearDown restores the defaults and the handlers but not the level, so WARNING would
    // otherwise stay in force for later tests.
    logger().set_level(tool::LogLevel::debug);
}

TEST(RunCommand, OutputFailuresAndNoShell) {
    // A shell would split at ";" and expand "$(x)". Getting the text back unchanged shows that the
    // arguments reach the program as they are.
    EXPECT_EQ(run_command({"printf", "%s", "a;b $(x) 'q'"}), "a;b $(x) 'q'");
    ::setenv("OVCHECK_PROBE", "inherited", 1);
    EXPECT_EQ(run_command({"sh", "-c", "printf %s \"$OVCHECK_PROBE\""}), "inherited");
    TempDir d("ovcwd");
    EXPECT_EQ(run_command({"pwd"}, d.path()), d.path() + "\n");

    // Three ways to fail end in the same ShellException, told apart by the text: what the command
    // wrote to stderr, the number of the signal that ended it, or the path of a program that could
    // not be started.
    struct Case {
        const char* name;
        tool::Argv argv;
        const char* expected_text;
    } cases[] = {
        {"status", {"sh", "-c", "echo broken >&2; exit 3"}, "broken"},
        {"signal", {"sh", "-c", "kill -9 $$"}, "信号9"},
        {"not startable", {"/nonexistent/ovcheck-tool"}, "/nonexistent/ovcheck-tool"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error_containing<ShellException>([&] { run_command(c.argv); }, c.expected_text);
    }
}

TEST(Decompress, ZstdBodiesAndDamage) {
    TempDir d("ovzstd");
    std::string text;
    // About 59 KB of repetitive text, so the body shrinks well and unpacks to far more than its
    // packed size.
    for (int i = 0; i < 5000; ++i) text += "<x>" + std::to_string(i) + "</x>\n";
    testsupport::write_file(d / "plain", text);
    run_command({"zstd", "-q", "-o", d / "plain.zst", d / "plain"});
    std::string packed = tool::read_file(d / "plain.zst");
    EXPECT_EQ(decompress(packed), text);
    // A body cut in half must throw rather than return the part that could be unpacked.
    EXPECT_THROW(decompress(packed.substr(0, packed.size() / 2)), tool::DecompressFailure);
    // The data opens with the zstd magic number, so the failure comes from what follows it and not
    // from an unknown format.
    EXPECT_THROW(decompress("\x28\xb5\x2f\xfd garbage"), tool::DecompressFailure);
}
