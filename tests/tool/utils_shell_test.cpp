// Programs run for their text, and rpm's facts of a package file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/expect_error.hpp"
#include "support/fifounblock.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/exception.hpp"
#include "tool/process/shellcmd.hpp"
#include "tool/rpm/rpmquery.hpp"

using namespace tool;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testsupport::TempDir;
using testsupport::write_file;

namespace {
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    std::string p = dir / name;
    write_file(p, "#!/bin/sh\n" + body + "\n", 0755);
    return p;
}
const std::string kGb18030Chinese = "\xd6\xd0\xce\xc4";  // 中文
}  // namespace

TEST(ShellCmd, DiffOfTwoFiles) {
    TempDir dir;
    write_file(dir / "a", "one\ntwo\n");
    write_file(dir / "b", "one\nthree\n");
    write_file(dir / "c", "one\ntwo\n");
    ShellResult r = shell_cmd({"diff", "-uN", dir / "a", dir / "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("-two\n+three\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    r = shell_cmd({"diff", "-uN", dir / "a", dir / "c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(ShellCmd, StreamsInputEnvironmentAndLossyText) {
    TempDir dir;
    std::string s = script(dir, "s",
                           "cat; printf 'a\\377b\\n'; printf 'e\\200\\n' >&2; echo \"$HELPERS_PROBE\"; exit 4");
    ::setenv("HELPERS_PROBE", "inherited", 1);
    ShellResult r = shell_cmd({s}, std::string("fed\n"));
    ::unsetenv("HELPERS_PROBE");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "fed\nab\ninherited\n");  // the invalid byte is dropped
    EXPECT_EQ(r.err, "e\n");
    // A child that never reads its input: the rest of the input is dropped, nothing else.
    r = shell_cmd({"sh", "-c", "echo done"}, std::string(4 << 20, 'x'));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "done\n");
    // No input: standard input is an empty pipe, not the test's own.
    r = shell_cmd({"cat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Arguments are never split or expanded.
    r = shell_cmd({"printf", "%s|", "a b", "$HOME", "*"});
    EXPECT_EQ(r.out, "a b|$HOME|*|");
    // A signal ends the child: its negated number.
    r = shell_cmd({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.status, -15);
}

TEST(ShellCmd, MissingProgramRaisesTheSystemError) {
    testsupport::expect_error<OSError>([&] { shell_cmd({"no-such-program-helpers"}); },
                                       [&](const OSError& e) { EXPECT_EQ(e.err, ENOENT); });
}

TEST(RunShellAndOutput, EchoesNonBlankLinesAndAVerdict) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string body;
        std::optional<double> timeout;
        int status;
        std::string text, printed;
    } cases[] = {
        {"ok", "printf 'a\\n\\n   \\nb\\n'", std::nullopt, 0, "a\nb", "a\nb\n命令执行成功\n"},
        {"silent failure", "exit 3", std::nullopt, 3, "", "命令执行失败，返回码: 3\n"},
        {"merged streams", "echo out; echo err >&2; echo out2; exit 2", 0.0, 2, "out\nerr\nout2",
         "out\nerr\nout2\n命令执行失败，返回码: 2\n"},
        {"lines kept unstripped", "printf '  x  \\n'", 30.0, 0, "  x  ", "  x  \n命令执行成功\n"},
        {"gb18030", "printf '\\326\\320\\316\\304\\n'", std::nullopt, 0, "中文", "中文\n命令执行成功\n"},
        {"timeout", "sleep 20", 0.5, 1, "\n命令执行超时", "\n命令执行超时\n"},
        {"timeout keeps output", "echo early; sleep 20", 0.5, 1, "early\n\n命令执行超时", "early\n\n命令执行超时\n"},
    };
    for (auto& c : cases) {
        std::string s = script(dir, "s", c.body);
        CaptureStdout();
        ShellOutput r = run_shell_and_output({s}, c.timeout);
        std::string printed = GetCapturedStdout();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
    }
}

TEST(RunShellAndOutput, FailuresBecomeStatusOne) {
    CaptureStdout();
    ShellOutput r = run_shell_and_output({"no-such-program-helpers"});
    std::string printed = GetCapturedStdout();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.text.starts_with("执行命令时发生未知错误: ")) << r.text;
    EXPECT_EQ(printed, r.text + "\n");
    // Output that neither encoding accepts.
    TempDir dir;
    CaptureStdout();
    r = run_shell_and_output({script(dir, "s", "printf '\\377\\377'")});
    GetCapturedStdout();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.text.starts_with("执行命令时发生未知错误: 'gb18030' codec can't decode")) << r.text;
}

TEST(DecodeData, Utf8FirstThenGb18030) {
    EXPECT_EQ(_decode_data(""), "");
    EXPECT_EQ(_decode_data(kGb18030Chinese), "中文");
    // Valid UTF-8 always reads as UTF-8, even where GB18030 would accept the bytes too.
    EXPECT_EQ(_decode_data("中文"), "中文");
    EXPECT_EQ(_decode_data("plain"), "plain");
    testsupport::expect_error<UnicodeDecodeError>(
        [&] { _decode_data("ok\xff"); },
        [&](const UnicodeDecodeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "'gb18030' codec can't decode byte 0xff in position 2: illegal multibyte sequence");
        });
    EXPECT_THROW(_decode_data("ab\x81"), UnicodeDecodeError);  // a sequence cut short
}

TEST(RpmQuery, InformationOfABinaryPackageWithEpoch) {
    std::string rpm = testsupport::fixture_rpm("helpers-epoch-1.2-3.noarch.rpm", "helpers");
    Json info = get_rpm_qi_dictionary(rpm);
    EXPECT_EQ(info["Name"], "helpers-epoch");
    EXPECT_EQ(info["Epoch"], "3");
    EXPECT_EQ(info["Version"], "1.2");
    EXPECT_EQ(info["Release"], "3");
    EXPECT_EQ(info["Architecture"], "noarch");
    EXPECT_EQ(info["Install Date"], "(not installed)");
    EXPECT_EQ(info["Source RPM"], "helpers-epoch-1.2-3.src.rpm");
    // "Description" is always empty; a description line with one colon adds an entry.
    EXPECT_EQ(info["Description"], "");
    EXPECT_EQ(info["Note"], "this line holds one colon.");
    // Lines with two or more colons are skipped: times, URLs, the summary here.
    for (const char* key : {"Build Date", "URL", "Summary", "At 12"}) EXPECT_FALSE(info.contains(key)) << key;
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    ASSERT_GE(keys.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
              (std::vector<std::string>{"Name", "Epoch", "Version", "Release", "Architecture"}));
    EXPECT_EQ(get_rpm_ver(rpm), std::optional<std::string>("1.2-3"));
}

TEST(RpmQuery, SourcePackageAndPackageWithoutEpoch) {
    std::string srpm = testsupport::fixture_srpm("helpers-epoch-1.2-3.src.rpm", "helpers");
    Json info = get_rpm_qi_dictionary(srpm);
    EXPECT_EQ(info["Name"], "helpers-epoch");
    EXPECT_EQ(info["Source RPM"], "(none)");
    EXPECT_EQ(get_rpm_ver(srpm), std::optional<std::string>("1.2-3"));
    std::string noarch = testsupport::fixture_rpm("fixture-noarch-1.2.3-4.ov1.noarch.rpm");
    info = get_rpm_qi_dictionary(noarch);
    EXPECT_FALSE(info.contains("Epoch"));
    EXPECT_EQ(get_rpm_ver(noarch), std::optional<std::string>("1.2.3-4.ov1"));
}

TEST(RpmQuery, Failures) {
    EXPECT_EQ(get_rpm_ver(std::string()), std::nullopt);
    EXPECT_EQ(get_rpm_ver(std::nullopt), std::nullopt);
    TempDir dir;
    CaptureStdout();
    testsupport::expect_error<BaseCustomException>(
        [&] { get_rpm_qi_dictionary(dir / "missing.rpm"); },
        [&](const BaseCustomException& e) {
            EXPECT_TRUE(e.code.is_none());
            EXPECT_TRUE(e.message.starts_with(" -- Abnormal exit, error_code: None, error_msg:  -- ")) << e.message;
            EXPECT_NE(e.message.find("missing.rpm"), std::string::npos) << e.message;
        });
    write_file(dir / "junk.rpm", "not a package");
    testsupport::expect_error<BaseCustomException>(
        [&] { get_rpm_ver(dir / "junk.rpm"); },
        [&](const BaseCustomException& e) {
            EXPECT_TRUE(e.message.ends_with(dir / "junk.rpm" + ": not an rpm package")) << e.message;
        });
    GetCapturedStdout();
}

// rpm reads the file opened for it: a FIFO named like a package ends in the reader's error at
// once instead of holding rpm. A link of one's own still leads to the package, read as ever
// through the descriptor handed over.
TEST(RpmQuery, OnlyTheRegularFileNamedIsRead) {
    TempDir dir;
    const std::string fifo = dir / "fifo.rpm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    testsupport::FifoUnblocker unblock({fifo});
    testsupport::expect_error<BaseCustomException>(
        [&] { get_rpm_qi_dictionary(fifo); },
        [&](const BaseCustomException& e) {
            EXPECT_TRUE(e.message.ends_with("[Errno 22] Invalid argument: '" + fifo + "'")) << e.message;
        });
    // Nor is a manifest read, whose lines rpm would open as packages of their own.
    write_file(dir / "manifest.rpm", fifo + "\n");
    testsupport::expect_error<BaseCustomException>(
        [&] { get_rpm_qi_dictionary(dir / "manifest.rpm"); },
        [&](const BaseCustomException& e) {
            EXPECT_TRUE(e.message.ends_with("manifest.rpm: not an rpm package")) << e.message;
        });
    const std::string rpm = testsupport::fixture_rpm("helpers-epoch-1.2-3.noarch.rpm", "helpers");
    std::filesystem::create_symlink(rpm, dir / "own-link.rpm");
    EXPECT_EQ(get_rpm_ver(dir / "own-link.rpm"), std::optional<std::string>("1.2-3"));
}
