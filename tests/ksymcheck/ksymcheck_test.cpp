// Runs the built ksymcheck program against a private system root: command line, the three
// modes, result files and console report, and the main program's reading of those files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/filemode.hpp"
#include "support/kmodule.hpp"
#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/command.hpp"
#include "tool/fs/fd.hpp"
#include "tool/rpm/kabiresult.hpp"

// Each test plants its input under a system root, has run() start the built program as a child
// process, and then checks exit status, stdout, stderr and the files left behind. The fixture
// Ksymcheck resets that root before each test and holds the helpers that write reference lists,
// build modules and fake the kernel release. Mode 5 tests compare two list files, while mode 3
// tests need fake_uname(), a module and the numbered lists in place before run(). The last tests
// feed the result files to the main program's parser and compare its JSON with a table of
// outcomes.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::test_root;
using testsupport::write_file;

// Closes each result file the comparisons write, and opens each numbered heading of the console
// report, so the expected texts below are built around it.
const std::string kSep = "*-----------------------------------------------------------*";

// Compared with stdout byte for byte, so the spelling, the tabs and the blanks before the line
// ends are all part of the expectation.
const std::string kHelp =
    "usage: ksymcheck [-h] [-m <module_name.ko>] [-a <arch>] [-s <Module.kabi_*> | Module.symvers] "
    "[-d <Module.kabi_*>] OPtions: \n"
    "\t -h\t Help message\n"
    "\t -m\t Please input the module name, add '.ko'\n"
    "\t -a\t Please input the architecture\n"
    "\t -s\t Please input the source Module.kabi_* file or source Module.symvers\n"
    "\t -d\t Please input the destination Module.kabi_* file\n"
    "\t Note:\t The best use is 'ksymcheck -m module.ko'. Don't add path. \n";

// Ends in a slash, as ref_dir() does, because callers append a file name directly.
std::string out_dir() { return test_root() + "/usr/share/orvane-tarnixer/output/"; }
std::string ref_dir() { return test_root() + "/usr/share/ksymcheck/"; }

// Uses lstat, so a symbolic link counts as present even when its target is missing. Any lstat
// failure reads as absent.
bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

using Sym = testsupport::KernelSymbol;

// A list file in Module.symvers form (CRC, name, module, export kind).
std::string symvers(const std::vector<Sym>& syms) { return testsupport::symvers_text(syms); }

// Ten symbols s0..s9 with the CRCs 0x0000000<i>.
std::vector<Sym> ten() {
    std::vector<Sym> v;
    // The fixed prefix has seven zeros, so one digit completes the usual eight: s7 gets
    // 0x00000007. An eleventh symbol would get nine digits.
    for (int i = 0; i < 10; ++i) v.push_back({"0x0000000" + std::to_string(i), "s" + std::to_string(i)});
    return v;
}

// Cleaning happens in SetUp and not after a test, so a test may leave the root in any state, even
// with the output folder or /tmp removed, without harming the next one.
class Ksymcheck : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing. The create_directories
        // calls below have no such argument and throw, which ends the test before it runs on a
        // half-built root.
        fs::remove_all(out_dir(), ec);
        fs::create_directories(out_dir());
        // Without the final "/": a trailing slash would make remove_all follow a link there.
        fs::remove_all(test_root() + "/usr/share/ksymcheck", ec);
        fs::remove_all(test_root() + "/tmp", ec);
        fs::create_directories(test_root() + "/tmp");
        fs::create_directories(work.path() + "/bin");
    }

    // Runs the program with empty standard input; `path` replaces PATH when given.
    tool::ProcessResult run(const std::vector<std::string>& args, const std::string& input = "",
                            const std::string& path = "") {
        // The program path becomes argv[0] and the test's arguments follow it, so run({}) is a
        // call with no argument at all.
        tool::Argv argv{KSYMCHECK_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        tool::SpawnOptions opt;
        // Empty unless a test passes characters for the prompt, in which case the child reads them
        // and then meets the end of input.
        opt.input = input;
        opt.timeout = 60;
        tool::EnvList env;
        // Copies the environment as it stands at the time of the call, so a variable a test sets
        // with setenv just before run() reaches the child.
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq == std::string::npos) continue;
            std::string k = kv.substr(0, eq);
            // The inherited PATH is dropped here because exactly one PATH is appended after the
            // loop. Keeping both would leave it open which one the child sees.
            if (k == "PATH") continue;
            env.emplace_back(k, kv.substr(eq + 1));
        }
        const char* sys_path = std::getenv("PATH");
        // The fixture's bin folder comes first, so a planted uname is found before the system's. A
        // non-empty `path` replaces the whole value, which lets a test make uname impossible to
        // find.
        env.emplace_back("PATH", path.empty() ? work.path() + "/bin:" + (sys_path ? sys_path : "/usr/bin:/bin") : path);
        opt.env = env;
        return tool::run_process(argv, opt);
    }

    // A stand-in `uname` that prints `release` (nothing at all for "").
    void fake_uname(const std::string& release) {
        // The script ignores its arguments, so it answers any uname option with the same text. A
        // second call overwrites it, which lets one test step through several kernels. The release
        // sits in single quotes and so must not contain one.
        std::string script = "#!/bin/sh\n";
        if (!release.empty()) script += "echo '" + release + "'\n";
        write_file(work.path() + "/bin/uname", script, 0755);
    }

    // A module whose __versions section holds `syms`, the way the kernel build lays it out.
    std::string build_module(const std::vector<Sym>& syms, const std::string& name = "mod.ko") {
        // Returns the path to pass to -m. Two modules that must exist together in one test need
        // different names, since both are put in the work folder.
        return testsupport::build_kernel_module(syms, work.path(), name);
    }

    // `rel` is the path below the reference folder, such as server/x86/Module.kabi_x86_64_0. The
    // program picks the folder by kernel line and architecture and counts the final number up from
    // 0.
    void write_list(const std::string& rel, const std::vector<Sym>& syms) {
        write_file(ref_dir() + rel, symvers(syms));
    }

    std::string result(const std::string& name) { return read_file(out_dir() + name); }

    // GoogleTest builds a new fixture object for each test, so lists, modules and the fake uname
    // of one test are not seen by another.
    TempDir work{"ksym"};
};

// ---------------------------------------------------------------- command line

TEST_F(Ksymcheck, NoArgumentAtAll) {
    // An exit status keeps only eight bits, so 255 is also how an exit value of -1 reads back; 254
    // and 253 below correspond to -2 and -3 in the same way.
    auto r = run({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "usage: argv is not exit! \n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Ksymcheck, HelpEndsAtOnce) {
    // The 100-character -m value would be refused if it were read, so its case shows that nothing
    // after -h is looked at. The last case has already chosen mode 5 when -h arrives and still
    // only prints the help.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"},
                                                 {"-h", "-t", "3"},
                                                 {"-h", "-m", std::string(100, 'm')},
                                                 {"stray", "-h"},
                                                 {"-t", "5", "-h", "-s", "missing"}}) {
        SCOPED_TRACE(args.size());
        auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kHelp);
        EXPECT_EQ(r.err, "");
    }
    // One of the cases gave -t 5 before -h, so this shows that the mode starts only after the
    // whole command line has been read.
    EXPECT_FALSE(exists(out_dir() + "sys_comapre.txt"));
}

TEST_F(Ksymcheck, OptionsAfterNonOptionsAreRead) {
    // Also where the environment asks getopt to stop at the first non-option.
    for (bool posixly : {false, true}) {
        SCOPED_TRACE(posixly);
        // run() copies the environment when called, so the child sees this. All three runs are
        // finished before the first check, and the variable is removed again in between, so later
        // tests do not inherit it.
        if (posixly) ::setenv("POSIXLY_CORRECT", "1", 1);
        auto help = run({"stray", "-h"});
        // One character over the limit of 99 for -a. The refusal can only appear if the option
        // behind the two stray words was really read.
        auto too_long = run({"one", "two", "-a", std::string(100, 'a')});
        auto bad = run({"stray", "-x"});
        ::unsetenv("POSIXLY_CORRECT");
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out, kHelp);
        EXPECT_EQ(too_long.status, 1);
        EXPECT_EQ(too_long.err, "Invalid argument for -a\n");
        EXPECT_EQ(bad.status, 254);
    }
}

TEST_F(Ksymcheck, BadOptionsEndWith254) {
    // Covers both kinds of error, an unknown option and an option without its value, each alone
    // and after a valid option. A valid option before the bad one does not start a mode, hence the
    // empty stdout.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-x"}, {"-m"}, {"-t", "5", "-q"}, {"-a", "x86_64", "-d"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run(args);
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.out, "");
        const std::string tail = "传入参数有误，请检查参数格式！\n";
        // The strict comparison requires some text before the program's own message. It also keeps
        // the subtraction on the next line from wrapping around, as sizes are unsigned.
        ASSERT_GT(r.err.size(), tail.size());  // the option parser's own diagnostic comes first
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    }
}

TEST_F(Ksymcheck, ValueLengthLimits) {
    struct Case {
        std::string option;
        // The greatest number of characters the option accepts; one more is refused. For -t that
        // means 19 characters pass and 20 do not.
        size_t longest;
    };
    for (const Case& c : {Case{"-m", 99}, Case{"-a", 99}, Case{"-s", 299}, Case{"-d", 299}, Case{"-t", 19}}) {
        SCOPED_TRACE(c.option);
        // The value is read before -h, so only a refused value stops the help text.
        auto ok = run({c.option, std::string(c.longest, '7'), "-h"});
        EXPECT_EQ(ok.status, 0);
        EXPECT_EQ(ok.out, kHelp);
        // The refusal comes while the option is being read, so the -h behind it is not reached and
        // stdout stays empty.
        auto bad = run({c.option, std::string(c.longest + 1, '7'), "-h"});
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.err, "Invalid argument for " + c.option + "\n");
        EXPECT_EQ(bad.out, "");
    }
}

TEST_F(Ksymcheck, ModeNumberIsReadLikeStrtol) {
    fake_uname("5.10.0-1");  // unrecognised: mode 3 ends quickly
    // An empty first_line means that stdout must be empty as a whole; otherwise only the beginning
    // is compared, since mode 3 prints more after its first line.
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
        int status;
    };
    // Each mode is recognised by what it prints: this line opens mode 3, while mode 0 refuses the
    // three-character name abc with the next text and status 253.
    const std::string m3 = "对 x.ko 进行历史版本kabi校验.\n";
    const std::string m0 = "module_name 长度非法，请确认输入\n";
    // As strtol does, the number stops at the first character that does not fit and may start with
    // blanks and a sign: "3x" and " +3" give 3, while "abc" and "-0" give 0, the same as no -t at
    // all.
    for (const Case& c : {Case{{"-m", "x.ko", "-t", "3x"}, m3, 0}, Case{{"-m", "x.ko", "-t", " +3"}, m3, 0},
                          Case{{"-m", "x.ko", "-t", "3", "-t", "abc"}, "", 0},  // a later -t wins: mode 0
                          Case{{"-m", "abc", "-t", "abc"}, m0, 253}, Case{{"-m", "abc"}, m0, 253},
                          Case{{"-m", "abc", "-t", "-0"}, m0, 253}}) {
        // Labels the case with the value of its first -t, or with the module name when there are
        // only two arguments.
        SCOPED_TRACE(c.args[3 < c.args.size() ? 3 : 1]);
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.substr(0, c.first_line.size()), c.first_line);
        // A prefix of length zero matches any output, so the check above says nothing for this
        // case and stdout has to be compared in full.
        if (c.first_line.empty()) {
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(Ksymcheck, OtherModesPromptUntilInputEnds) {
    const std::string prompt = "输入选择有误，请重新输入，按任意键返回主界面...\n";
    // Serves as a probe: only mode 0 removes this file, so its absence afterwards proves which
    // mode followed the prompt.
    write_file(test_root() + "/tmp/e1000.txt", "x");
    auto once = run({"-t", "7", "-m", "e1000.ko"});
    EXPECT_EQ(once.status, 0);
    EXPECT_EQ(once.out, prompt);
    EXPECT_FALSE(exists(test_root() + "/tmp/e1000.txt"));  // then mode 0 ran

    // Every character (blanks and line ends skipped) brings the prompt again.
    auto thrice = run({"-t", "99", "-m", "ab"}, " y\n\n z \n");
    // One prompt appears before anything is read, then one for each of the two characters that are
    // not blank, y and z, which makes three. At the end of input mode 0 takes over and refuses the
    // two-character name with 253.
    EXPECT_EQ(thrice.status, 253);
    EXPECT_EQ(thrice.out, prompt + prompt + prompt + "module_name 长度非法，请确认输入\n");
}

// ---------------------------------------------------------------- mode 0

TEST_F(Ksymcheck, ModeZeroRemovesTheModuleText) {
    const std::string tmp = test_root() + "/tmp/";

    // A plain file of the running user's.
    write_file(tmp + "e1000.txt", "symbols");
    // The name loses its last three characters and gains .txt, so e1000.ko leads to e1000.txt in
    // the root's /tmp.
    auto r = run({"-t", "0", "-m", "e1000.ko"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(tmp + "e1000.txt"));

    // Missing: nothing to do, still success.
    EXPECT_EQ(run({"-t", "0", "-m", "e1000.ko"}).status, 0);

    // The last three characters are cut whatever they are.
    write_file(tmp + "drv.txt", "x");
    EXPECT_EQ(run({"-m", "drvXYZ"}).status, 0);
    EXPECT_FALSE(exists(tmp + "drv.txt"));
}

// Nothing in the system makes the module text any more: whatever else stands at its name is
// someone's data. A folder, a link, a hard link, a FIFO and another user's file all stay, and so
// does what they lead to.
TEST_F(Ksymcheck, ModeZeroKeepsWhatIsNoFileOfTheUsersOwn) {
    const std::string tmp = test_root() + "/tmp/";
    // Lies outside the system root, so the three link cases that lead to an existing target lead
    // to data the program has no business with.
    const std::string outside = work / "outside";
    write_file(outside + "/keep.txt", "keep");
    struct Case {
        const char* name;  // the module is <name>.ko, the entry /tmp/<name>.txt
        // Creates the entry at the given path. An ASSERT that fails inside such a lambda leaves
        // only the lambda, so the lstat check after the call is what stops the test when nothing
        // was planted.
        std::function<void(const std::string& at)> plant;
        bool needs_root;
    } cases[] = {
        {"report", [](const std::string& at) { write_file(at + "/sub/notes", "notes"); }, false},
        {"dirlink", [&](const std::string& at) { fs::create_directory_symlink(outside, at); }, false},
        {"filelink", [&](const std::string& at) { fs::create_symlink(outside + "/keep.txt", at); }, false},
        {"dangling", [&](const std::string& at) { fs::create_symlink(outside + "/none.txt", at); }, false},
        {"hardlink", [&](const std::string& at) { fs::create_hard_link(outside + "/keep.txt", at); }, false},
        {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
        {"todo",
         [](const std::string& at) {
             write_file(at, "the other user's");
             ASSERT_EQ(::chown(at.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
         },
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        const std::string at = tmp + c.name + ".txt";
        c.plant(at);
        // lstat looks at the entry itself and not at what a link leads to. The dangling link could
        // not be examined otherwise.
        struct stat before {};
        ASSERT_EQ(::lstat(at.c_str(), &before), 0);
        auto r = run({"-m", std::string(c.name) + ".ko"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        struct stat after {};
        ASSERT_EQ(::lstat(at.c_str(), &after), 0) << "removed";
        // The same inode number means that the entry was left alone and not removed and made
        // again. For the hard link this matters because keep.txt would survive under its other
        // name even if this entry were deleted.
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // An unchanged inode says nothing about a folder's contents, so the file two levels down is
    // read as well.
    EXPECT_EQ(read_file(tmp + "report.txt/sub/notes"), "notes");
    EXPECT_EQ(read_file(tmp + "todo.txt"), "the other user's");
    EXPECT_EQ(read_file(outside + "/keep.txt"), "keep");
}

// The running user is whoever runs it: another user's run removes its own file beside root's,
// which it keeps, in a folder both may write in.
TEST_F(Ksymcheck, ModeZeroOfAnotherUserRemovesItsOwnFileOnly) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to run as another user";
    const std::string tmp = test_root() + "/tmp";
    // An explicit chmod, because the mode given at creation is cut by the umask. The leading 1 is
    // the sticky bit, which lets an ordinary user delete only files of its own in a folder owned
    // by someone else.
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    testsupport::open_to_others(tmp);
    // Mode 0666 is asked for so that the file is marked as writable by anyone. What must protect
    // it is that it belongs to root.
    write_file(tmp + "/root.txt", "root's", 0666);
    // The file has to be created by the other user to belong to it. O_EXCL makes this fail if the
    // name is already taken, and the lambda reports success as 0.
    ASSERT_EQ(testsupport::as_other_user([&] {
                  tool::fs::Fd fd(::open((tmp + "/own.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
                  return fd && testsupport::close_succeeds(fd) ? 0 : 1;
              }),
              0);
    // This helper is handed its whole environment, unlike run(), so the system root must be named
    // here for the program to work on the same folders as the test.
    const tool::EnvList env{{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", test_root()}};
    // A file that belongs to someone else is passed over in silence: both runs must end with 0 and
    // print nothing, and only the checks after the loop tell them apart.
    for (const char* m : {"own.ko", "root.ko"}) {
        auto r = testsupport::run_as_other_user({KSYMCHECK_PROGRAM, "-m", m}, env);
        EXPECT_EQ(r.status, 0) << m << r.err;
        EXPECT_EQ(r.out, "") << m;
    }
    EXPECT_FALSE(exists(tmp + "/own.txt"));
    EXPECT_EQ(read_file(tmp + "/root.txt"), "root's");
}

// Cutting ../x.ko gives ../x, which from /tmp would lead to x.txt in the root, and sub/y.ko would
// lead to tmp/sub/y.txt. Both files are planted so that a removal would show. Such names are long
// enough, so the status is still 0.
TEST_F(Ksymcheck, ModeZeroStaysDirectlyInTmp) {
    write_file(test_root() + "/x.txt", "x");
    write_file(test_root() + "/tmp/sub/y.txt", "y");
    for (const char* m : {"../x.ko", "sub/y.ko", "/x.ko"}) {
        auto r = run({"-m", m});
        EXPECT_EQ(r.status, 0) << m;
    }
    EXPECT_TRUE(exists(test_root() + "/x.txt"));
    EXPECT_TRUE(exists(test_root() + "/tmp/sub/y.txt"));
}

TEST_F(Ksymcheck, ModeZeroRefusesShortNames) {
    // Lengths 0, 1, 3 and 3. Cutting three characters would leave no name at all, so anything
    // under four is refused, and .ko shows that the length counts and not the ending.
    for (const char* m : {"", "a", ".ko", "abc"}) {
        auto r = run({"-t", "0", "-m", m});
        EXPECT_EQ(r.status, 253) << m;
        EXPECT_EQ(r.out, "module_name 长度非法，请确认输入\n") << m;
    }
    // Four characters are enough.
    EXPECT_EQ(run({"-m", "a.ko"}).status, 0);
}

// ---------------------------------------------------------------- mode 5

TEST_F(Ksymcheck, ModeFiveResultCases) {
    auto all = ten();
    // Takes the list by value, so `all` stays as it is. No symbol of ten() has the CRC 0xffffffff,
    // so each index given here becomes an incompatible symbol.
    auto changed = [](std::vector<Sym> v, std::vector<int> idx) {
        for (int i : idx) v[i].crc = "0xffffffff";
        return v;
    };
    // Leaves out the symbols at the given positions, which puts them outside the reference list.
    // As changed() keeps the order, the two can be nested and the indexes still mean s0 to s9.
    auto without = [](std::vector<Sym> v, std::vector<int> idx) {
        std::vector<Sym> out;
        for (size_t i = 0; i < v.size(); ++i)
            if (std::find(idx.begin(), idx.end(), int(i)) == idx.end()) out.push_back(v[i]);
        return out;
    };
    struct Case {
        const char* name;
        std::vector<Sym> source;
        std::vector<Sym> destination;
        // The expected result file without its closing separator line, which the loop adds.
        std::string file;
    };
    // The verdict is 0 when nothing differs or is absent, 1 when symbols are only absent, 2 when
    // some differ, and -1 when all differ or all are absent. With s2, s5 and s9 left out, 10 - 3 =
    // 7 symbols are reported as compatible. Note the blank before the colon in the all-absent
    // form, which the parser tests at the end depend on.
    const std::vector<Case> cases = {
        {"compatible", all, all, "compare_restult: 0\n版本KABI兼容!\n"},
        {"nothing to compare", {}, all, "compare_restult: 0\n版本KABI兼容!\n"},
        {"some outside the list", all, without(all, {2, 5, 9}),
         "compare_restult: 1\n"
         "管控范围内的7个符号KABI兼容，                                存在不在管控范围内的3个符号无法判断!\n"
         "管控范围外的符号有3个, 符号名称为：\n"
         "out_inline: s2\nout_inline: s5\nout_inline: s9\n"},
        {"incompatible", all, without(changed(all, {1, 7}), {3, 4}),
         "compare_restult: 2\n版本KABI 不 兼容!\n不兼容的符号有2个, 符号名称为：\n"
         "not_com: s1\nnot_com: s7\n"
         "不在管控范围内的符号有2个, 符号名称为：\n"
         "out_inline: s3\nout_inline: s4\n"},
        {"incompatible only", all, changed(all, {0}),
         "compare_restult: 2\n版本KABI 不 兼容!\n不兼容的符号有1个, 符号名称为：\nnot_com: s0\n"},
        {"all different", all, changed(all, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
         "compare_restult: -1\n符号都不兼容, 输入模块有误, 请检查模块！\n"},
        {"all outside", all, {{"0x1", "other"}}, "compare_restult : -1\n符号都不在管控范围内, 模块有误, 请检查!\n"},
        {"empty reference list", all, {}, "compare_restult : -1\n符号都不在管控范围内, 模块有误, 请检查!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = work / "src", dst = work / "dst";
        write_file(src, symvers(c.source));
        write_file(dst, symvers(c.destination));
        // A stale longer file must be replaced whole.
        write_file(out_dir() + "sys_comapre.txt", std::string(5000, 'z'));
        // The mode comes last on purpose: -s, -d and -a must be remembered until the whole command
        // line is read.
        auto r = run({"-s", src, "-d", dst, "-a", "aarch64", "-t", "5"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The console line names the fixed path without the private root in front, although the
        // file itself is read from below that root.
        EXPECT_EQ(r.out, kSep + "\n在 aarch64 架构下，" + src + " 对比 " + dst +
                             " 版本KABI检测结果已保存到文件/usr/share/orvane-tarnixer/output/sys_comapre.txt。 \n");
        EXPECT_EQ(result("sys_comapre.txt"), c.file + kSep + "\n");
    }
}

TEST_F(Ksymcheck, ModeFiveSymbolMatching) {
    // Both names share their first 60 characters and differ only in the last three. Only the first
    // is in the reference, so a shortened name would turn the second into a match and change the
    // verdict from 1 to 0.
    const std::string long_a = std::string(60, 'a') + "_one";
    const std::string long_b = std::string(60, 'a') + "_two";
    // Together with the digit added in the case below, the two CRCs have 33 characters and differ
    // in the last one only.
    const std::string long_crc = "0x" + std::string(30, '1');
    // Holds raw text instead of Sym lists, because the cases need blank lines, short records and
    // odd spacing.
    struct Case {
        const char* name;
        std::string source;
        std::string destination;
        std::string file;
    };
    // In the short record case, reading on across the line end would pair 0x3 with 0x4 as its
    // name, and that name is not in the reference, giving verdict 1. In the leading zeros case
    // 0x0000beef and 0xbeef are the same number, yet the verdict is 2.
    const std::vector<Case> cases = {
        // Only the first record of a name decides.
        {"duplicate in the reference", "0x1 dup\n0x2 ok\n", "0x1 dup\n0x9 dup\n0x2 ok\n",
         "compare_restult: 0\n版本KABI兼容!\n"},
        {"duplicate in the reference, first differs", "0x1 dup\n0x2 ok\n", "0x9 dup\n0x1 dup\n0x2 ok\n",
         "compare_restult: 2\n版本KABI 不 兼容!\n不兼容的符号有1个, 符号名称为：\nnot_com: dup\n"},
        // Every source record is judged, duplicates too.
        {"duplicate in the source", "0x1 dup\n0x2 dup\n0x3 ok\n", "0x1 dup\n0x3 ok\n",
         "compare_restult: 2\n版本KABI 不 兼容!\n不兼容的符号有1个, 符号名称为：\nnot_com: dup\n"},
        // CRCs are texts.
        {"leading zeros", "0x0000beef a\n0x1 b\n", "0xbeef a\n0x1 b\n",
         "compare_restult: 2\n版本KABI 不 兼容!\n不兼容的符号有1个, 符号名称为：\nnot_com: a\n"},
        // Names and CRCs are kept whole: no two long names merge.
        {"long names", "0x1 " + long_a + "\n0x1 " + long_b + "\n", "0x1 " + long_a + "\n",
         "compare_restult: 1\n管控范围内的1个符号KABI兼容，                                "
         "存在不在管控范围内的1个符号无法判断!\n管控范围外的符号有1个, 符号名称为：\nout_inline: " +
             long_b + "\n"},
        {"long CRCs", long_crc + "0 x\n0x1 y\n", long_crc + "1 x\n0x1 y\n",
         "compare_restult: 2\n版本KABI 不 兼容!\n不兼容的符号有1个, 符号名称为：\nnot_com: x\n"},
        // Blank lines hold no record; a line with one field ends the list.
        {"short record ends the list", "0x1 a\n\n0x2 b\n0x3\n0x4 c\n", "0x1 a\n0x2 b\n0x4 c\n",
         "compare_restult: 0\n版本KABI兼容!\n"},
        {"tabs, blanks and CR line ends", "0x1\t a \tmod\r\n0x2 b\r\n", " 0x1 a\n0x2\tb\tx\ty\n",
         "compare_restult: 0\n版本KABI兼容!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work / "src", c.source);
        write_file(work / "dst", c.destination);
        auto r = run({"-t", "5", "-s", work / "src", "-d", work / "dst"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(result("sys_comapre.txt"), c.file + kSep + "\n");
    }
}

// Real Module.symvers files hold about 25000 exports and grow: no record may be skipped.
TEST_F(Ksymcheck, ListsOfAnyLength) {
    for (int n : {30000, 100000}) {
        SCOPED_TRACE(n);
        std::vector<Sym> ref;
        for (int i = 0; i < n; ++i) ref.push_back({"0x00000001", "sym" + std::to_string(i)});
        std::vector<Sym> changed = ref;
        // Only the last record differs, so losing the end of either list changes the outcome. With
        // 30000 symbols the one reported must be sym29999.
        changed.back().crc = "0x00000002";
        // Used for both modes, as a module dump and a list file with the same symbols must give
        // the same result text.
        const std::string want =
            "compare_restult: 2\n版本KABI 不 兼容!\n不兼容的符号有1个, 符号名称为：\nnot_com: sym" +
            std::to_string(n - 1) + "\n" + kSep + "\n";

        write_file(work / "src", symvers(changed));
        write_file(work / "dst", symvers(ref));
        auto r = run({"-t", "5", "-s", work / "src", "-d", work / "dst"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(result("sys_comapre.txt"), want);

        // Mode 3: the module's dump and the reference list are both that long.
        fake_uname("6.6.0-14.x86_64");
        std::string ko = build_module(changed);
        write_list("server/x86/Module.kabi_x86_64_0", ref);
        write_list("server/x86/Module.kabi_x86_64_1", ref);
        // The third list equals the module, which shows that the verdicts are formed separately
        // for each list and that the long dump matches in full.
        write_list("server/x86/Module.kabi_x86_64_2", changed);
        r = run({"-m", ko, "-a", "x86_64", "-t", "3"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(result("0_module_compare.txt"), want);
        EXPECT_EQ(result("2_module_compare.txt"), "compare_restult: 0\n版本KABI兼容!\n" + kSep + "\n");
    }
}

TEST_F(Ksymcheck, ModeFiveFailures) {
    write_file(work / "list", "0x1 a\n");
    const std::string missing = work / "missing";

    // Silent stdout and no result file show that both lists are opened before anything is printed
    // or written.
    auto no_dst = run({"-t", "5", "-s", work / "list", "-d", missing});
    EXPECT_EQ(no_dst.status, 255);
    EXPECT_EQ(no_dst.err, "Can't open the " + missing + "\n");
    EXPECT_EQ(no_dst.out, "");
    EXPECT_FALSE(exists(out_dir() + "sys_comapre.txt"));

    auto no_src = run({"-t", "5", "-s", missing, "-d", work / "list"});
    EXPECT_EQ(no_src.status, 255);
    EXPECT_EQ(no_src.err, "Can't open the " + missing + "\n");

    // Without -s and -d the program still tries to open a list, so the message has nothing where
    // the path would stand.
    auto nothing = run({"-t", "5"});
    EXPECT_EQ(nothing.status, 255);
    EXPECT_EQ(nothing.err, "Can't open the \n");

    // The output directory is gone: the console lines come first, then the failure.
    fs::remove_all(out_dir());
    // Both lists are readable and equal here, so the only thing that can fail is writing the
    // result. This message goes to stdout, unlike the one for a list that cannot be opened.
    auto no_out = run({"-t", "5", "-s", work / "list", "-d", work / "list", "-a", "x86_64"});
    EXPECT_EQ(no_out.status, 255);
    const std::string tail = "指定版本KABI对比.txt 文件打开失败!!!\n";
    // Makes sure the subtraction two lines down cannot wrap around when the output is shorter than
    // the message.
    ASSERT_GE(no_out.out.size(), tail.size());
    EXPECT_EQ(no_out.out.substr(0, kSep.size()), kSep);
    EXPECT_EQ(no_out.out.substr(no_out.out.size() - tail.size()), tail);
}

// The result folder is one every user of a kABI check writes in (root's, 1777). Whatever the
// second user put at a result's name, root's verdict ends up root's, writable by no one else, so
// it cannot be rewritten before the main program reads it; a file of root's own passes on its
// group and mode, setuid and setgid and others' write rights never.
TEST_F(Ksymcheck, ResultNeverHandedToAnotherUser) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to run as another user";
    const uid_t other = testsupport::kOtherUser;
    ASSERT_EQ(::chmod(out_dir().c_str(), 01777), 0);
    testsupport::open_to_others(out_dir());
    const std::string at = out_dir() + "sys_comapre.txt";
    // `plant` prepares the entry at the result's name, `umask` is what the program runs under, and
    // `mode` and `group` are what the finished file must have.
    struct Case {
        const char* name;
        std::function<void()> plant;
        mode_t umask;
        unsigned mode;
        gid_t group;
    } cases[] = {
        {"nothing there", [] {}, 022, 0644, 0},
        {"nothing there, umask 0", [] {}, 0, 0644, 0},
        {"the other user's file, writable by all",
         [&] {
             ASSERT_EQ(testsupport::as_other_user([&] {
                           const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                           // fchmod sets the full 0666, because the mode passed to open is reduced
                           // by the umask. The file therefore really is writable by all and owned
                           // by the other user when root's run meets it.
                           return fd >= 0 && ::fchmod(fd, 0666) == 0 ? 0 : 1;
                       }),
                       0);
         },
         022, 0644, 0},
        {"root's own file, group the other user's",
         [&] {
             write_file(at, "old\n", 0640);
             // The owner stays root and only the group changes. The result must keep both the
             // group and 0640, which gives the other user reading at most.
             ASSERT_EQ(::chown(at.c_str(), 0, other), 0);
         },
         022, 0640, other},
        {"root's own file, writable by all",
         [&] {
             write_file(at, "old\n");
             // 0666 has to become 0644. The case runs with umask 0, so the missing write bits
             // cannot be the umask's doing.
             ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
         },
         0, 0644, 0},
        {"root's own setuid program",
         [&] {
             write_file(at, "old\n");
             // 06755 is setuid and setgid on top of 0755, and only 0755 may remain.
             ASSERT_EQ(::chmod(at.c_str(), 06755), 0);
         },
         022, 0755, 0},
    };
    write_file(work / "src", symvers(ten()));
    auto changed = ten();
    // One symbol of ten differs, so the verdict is 2, which the last check of the loop looks for.
    changed[3].crc = "0xffffffff";
    write_file(work / "dst", symvers(changed));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(at.c_str());
        // The entry left by the previous case has just been unlinked, so each case starts from an
        // empty name and the planted file is really a new one.
        c.plant();
        // Comes after plant(), so that it does not alter the modes of the planted files. The child
        // process inherits it.
        testsupport::Umask mask(c.umask);
        auto r = run({"-s", work / "src", "-d", work / "dst", "-a", "x86_64", "-t", "5"});
        ASSERT_EQ(r.status, 0) << r.err;
        // lstat is used so that a link standing at this name would be judged as itself and not by
        // the file behind it.
        struct stat st {};
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // Tries the rewrite for real instead of trusting the mode bits. Only a refusal with EACCES
        // returns 0; an open that succeeds, or fails for another reason, returns 1.
        const int rewrite = testsupport::as_other_user([&] {
            const int fd = ::open(at.c_str(), O_WRONLY | O_TRUNC);
            return fd < 0 && errno == EACCES ? 0 : 1;
        });
        EXPECT_EQ(rewrite, 0) << "the other user could open the result for writing";
        // The first line "compare_restult: 2" has 18 characters and the line end makes 19. This
        // confirms that the new verdict replaced whatever was planted.
        EXPECT_EQ(result("sys_comapre.txt").substr(0, 19), "compare_restult: 2\n");
    }
}

// ---------------------------------------------------------------- mode 3

TEST_F(Ksymcheck, ModeThreeServerKernel) {
    fake_uname("6.6.0-14.0.0.8.ov1.x86_64");
    const std::vector<Sym> mod = {{"0x11111111", "module_layout"}, {"0x00000022", "_printk"}, {"0x00000033", "kfree"}};
    std::string ko = build_module(mod);
    // Three lists for three different verdicts. The first equals the module. The second matches
    // module_layout, differs in _printk and lacks kfree, which makes one incompatible and one
    // outside. The third shares no name with the module.
    write_list("server/x86/Module.kabi_x86_64_0", mod);
    write_list("server/x86/Module.kabi_x86_64_1", {{"0x11111111", "module_layout"}, {"0x99", "_printk"}});
    write_list("server/x86/Module.kabi_x86_64_2", {{"0x1", "other"}});
    write_file(out_dir() + "3_module_compare.txt", "old");  // a list that is not checked stays

    auto r = run({"-m", ko, "-a", "x86_64", "-t", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The headings count from 1 and the files from 0, so heading (1) belongs to
    // 0_module_compare.txt.
    EXPECT_EQ(r.out, "对 " + ko +
                         " 进行历史版本kabi校验.\n"
                         "*---------------历史版本的KABI兼容性检测结果----------------*\n" +
                         kSep + "\n(1) 在x86_64架构下 4.19-90-52.x 版本KABI检测结果: \n\n" + kSep +
                         "\n(2) 在x86_64架构下 4.19.90-89.x 版本KABI检测结果: \n\n" + kSep +
                         "\n(3) 在x86_64架构下 6.6.0-14.x 版本KABI检测结果: \n\n"
                         "结果显示完毕，按任意键返回主页面...\n");
    EXPECT_EQ(result("0_module_compare.txt"), "compare_restult: 0\n版本KABI兼容!\n" + kSep + "\n");
    EXPECT_EQ(result("1_module_compare.txt"),
              "compare_restult: 2\n版本KABI 不 兼容!\n不兼容的符号有1个, 符号名称为：\nnot_com: _printk\n"
              "不在管控范围内的符号有1个, 符号名称为：\nout_inline: kfree\n" +
                  kSep + "\n");
    EXPECT_EQ(result("2_module_compare.txt"),
              "compare_restult : -1\n符号都不在管控范围内, 模块有误, 请检查!\n" + kSep + "\n");
    EXPECT_EQ(result("3_module_compare.txt"), "old");
    // The module tool's dump went through a temporary file that is gone again.
    EXPECT_TRUE(fs::is_empty(test_root() + "/tmp"));
}

TEST_F(Ksymcheck, ModeThreeDesktopKernelHeadings) {
    fake_uname("5.4.18-53-generic");
    std::string ko = build_module({{"0x00000001", "a"}});
    // A desktop kernel on x86_64 has six lists, where a server kernel has three, and the run opens
    // them one after the other, so all six must exist.
    for (int i = 0; i < 6; ++i)
        write_list("desktop/x86/Module.kabi_x86_64_" + std::to_string(i), {{"0x00000001", "a"}});
    // The mips lists carry another CRC for the only symbol, so the second run produces a different
    // verdict from the first and its files can be told apart.
    for (int i = 0; i < 4; ++i)
        write_list("desktop/mips/Module.kabi_mips64_" + std::to_string(i), {{"0x00000002", "a"}});

    auto r = run({"-m", ko, "-a", "x86_64", "-t", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // There are headings for three lists only. The fourth to sixth print this line instead, three
    // times in a row, but their result files are still written.
    std::string later = "服务器内核版本KABI检测暂不支持该内核版本\n\n";
    EXPECT_NE(r.out.find("6.6.0-14.x 版本KABI检测结果: \n\n" + later + later + later + "结果显示完毕"),
              std::string::npos)
        << r.out;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(result(std::to_string(i) + "_module_compare.txt"),
                  "compare_restult: 0\n版本KABI兼容!\n" + kSep + "\n");

    // The architecture is given as mips64el while the list files are named mips64, so this run
    // also covers that mapping.
    r = run({"-m", ko, "-a", "mips64el", "-t", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string mips = "服务器内核版本KABI检测暂不支持该架构\n";
    // Four mips lists give four such lines and no numbered heading.
    EXPECT_EQ(r.out, "对 " + ko +
                         " 进行历史版本kabi校验.\n"
                         "*---------------历史版本的KABI兼容性检测结果----------------*\n" +
                         mips + mips + mips + mips + "结果显示完毕，按任意键返回主页面...\n");
    EXPECT_EQ(result("3_module_compare.txt"),
              "compare_restult: -1\n符号都不兼容, 输入模块有误, 请检查模块！\n" + kSep + "\n");
    // Left over from the x86_64 run. The mips run has four lists and writes files 0 to 3, so 4 and
    // 5 are not touched.
    EXPECT_EQ(result("5_module_compare.txt"), "compare_restult: 0\n版本KABI兼容!\n" + kSep + "\n");
}

TEST_F(Ksymcheck, ModeThreeKernelLinesAndArchitectures) {
    const std::string history = "*---------------历史版本的KABI兼容性检测结果----------------*\n";
    const std::string failed = "非桌面5.4和服务器4.19/6.6内核, 无法检测先前版本!\n";
    const std::string done = "结果显示完毕，按任意键返回主页面...\n";
    const std::string none = "奥凡9a0/990系列, 无先前版本, 不需要检测！\n";
    struct Case {
        const char* release;
        const char* arch;
        std::string after_first_line;
    };
    // The release is matched by its beginning and the architecture exactly: 5.4.18 alone is enough
    // for the desktop line, while X86_64 in capitals is not known. The first four releases and the
    // missing one end before the history heading is printed.
    const std::vector<Case> cases = {
        {"5.4.96-1", "x86_64", none + done},
        {"4.19.71", "x86_64", none + done},
        {"5.10.0", "x86_64", failed + done},
        {"5.4.1", "x86_64", failed + done},  // shorter than six characters
        {"", "x86_64", failed + done},       // no output at all
        {"5.4.18-53-generic", "ppc64le", history + "该系统架构存在问题, 请检查!\n" + failed + done},
        {"4.19.90-89.x", "riscv64", history + "该系统架构存在问题, 请检查!\n" + failed + done},
        {"5.4.18-53-generic", "loongarch64", history + "桌面版本Loongarch架构白名单无变化，不进行先前版本测试!" + done},
        {"4.19.90-89.x", "mips64el", history + "服务器版本不包含mips64el版本检测！\n" + done},
        {"6.6.0-14", "sw_64", history + "服务器版本不包含sw64版本检测！\n" + done},
        {"5.4.18", "X86_64", history + "该系统架构存在问题, 请检查!\n" + failed + done},
    };
    // No reference list is written in this test, so a run that tried to open one would end with
    // 255. Status 0 therefore shows that all these cases stop earlier.
    std::string ko = build_module({{"0x00000001", "a"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.release) + " " + c.arch);
        fake_uname(c.release);
        auto r = run({"-m", ko, "-a", c.arch, "-t", "3"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "对 " + ko + " 进行历史版本kabi校验.\n" + c.after_first_line);
        // Checked in each round, so no combination may leave even an empty result file.
        EXPECT_TRUE(fs::is_empty(out_dir()));
    }
}

TEST_F(Ksymcheck, ModeThreeServerLoongarch) {
    fake_uname("4.19.90-89.5.v2401.ky10.loongarch64");
    std::string ko = build_module({{"0x00000001", "a"}, {"0x00000002", "b"}});
    // The lists hold a but not b, so each verdict is 1 and names b as outside the list.
    for (int i = 0; i < 3; ++i)
        write_list("server/loongarch/Module.kabi_loongarch64_" + std::to_string(i), {{"0x00000001", "a"}});
    auto r = run({"-m", ko, "-a", "loongarch64", "-t", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The closing line follows the third heading directly, without the extra lines the desktop
    // case prints for its fourth and later lists.
    EXPECT_NE(r.out.find("(3) 在loongarch64架构下 6.6.0-14.x 版本KABI检测结果: \n\n结果显示完毕"), std::string::npos);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(result(std::to_string(i) + "_module_compare.txt").find("out_inline: b\n"), std::string::npos);
}

TEST_F(Ksymcheck, ModeThreeUnreadableModuleIsCompatible) {
    fake_uname("6.6.0-14");
    for (int i = 0; i < 3; ++i)
        write_list("server/arm64/Module.kabi_aarch64_" + std::to_string(i), {{"0x00000001", "a"}});
    std::string plain = work / "plain.ko";
    write_file(plain, "not an ELF file");
    std::string unversioned = build_module({}, "unversioned.ko");
    // Three ways to end up without symbols: no file, a file that is not ELF, and a module built
    // with no versioned symbol. All count as an empty source list, which is the compatible
    // outcome.
    for (const std::string& ko : {work / "missing.ko", plain, unversioned}) {
        SCOPED_TRACE(ko);
        // The expected text is the same for all three modules, so without this a file from the
        // round before could pass for a new one.
        fs::remove_all(out_dir());
        fs::create_directories(out_dir());
        auto r = run({"-m", ko, "-a", "aarch64", "-t", "3"});
        EXPECT_EQ(r.status, 0);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(result(std::to_string(i) + "_module_compare.txt"),
                      "compare_restult: 0\n版本KABI兼容!\n" + kSep + "\n");
    }
}

TEST_F(Ksymcheck, ModeThreeFailures) {
    std::string ko = build_module({{"0x00000001", "a"}});

    // A missing reference list ends the run; the files of the lists before it stay.
    fake_uname("6.6.0-14");
    // Only the first of three lists exists. The run has to finish that one before it finds the
    // second missing, since lists are opened when their turn comes.
    write_list("server/x86/Module.kabi_x86_64_0", {{"0x00000001", "a"}});
    auto r = run({"-m", ko, "-a", "x86_64", "-t", "3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Can't open the " + ref_dir() + "server/x86/Module.kabi_x86_64_1\n");
    EXPECT_TRUE(exists(out_dir() + "0_module_compare.txt"));
    EXPECT_FALSE(exists(out_dir() + "1_module_compare.txt"));

    // No output directory.
    fs::remove_all(out_dir());
    r = run({"-m", ko, "-a", "x86_64", "-t", "3"});
    EXPECT_EQ(r.status, 255);
    // The first heading is printed before the result file is opened, so it appears although the
    // run then fails.
    EXPECT_NE(r.out.find("(1) 在x86_64架构下"), std::string::npos);
    const std::string tail = "指定版本KABI对比.txt 文件打开失败!!!\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);

    // No uname to be found.
    r = run({"-m", ko, "-a", "x86_64", "-t", "3"}, "", work / "empty-path");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "读取内核版本号失败！: No such file or directory\n");

    // No room for the temporary file.
    fs::remove_all(test_root() + "/tmp");
    r = run({"-m", ko, "-a", "x86_64", "-t", "3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "对 " + ko + " 进行历史版本kabi校验.\nCreat tempfile failed.\n");
}

// ---------------------------------------------------------------- the shipped reference lists

TEST_F(Ksymcheck, ShippedReferenceLists) {
    // A copy, so that no later test can write into or remove the shipped lists.
    fs::create_directories(ref_dir());
    fs::copy(KSYMCHECK_DATA_DIR, ref_dir(), fs::copy_options::recursive);

    // `pattern` is the path up to the number, and `count` says how many lists follow, numbered
    // from 0 without a gap.
    struct Table {
        std::string pattern;
        int count;
    };
    for (const Table& t :
         {Table{"desktop/x86/Module.kabi_x86_64_", 6}, Table{"server/x86/Module.kabi_x86_64_", 3},
          Table{"desktop/arm64/Module.kabi_aarch64_", 5}, Table{"server/arm64/Module.kabi_aarch64_", 3},
          Table{"desktop/mips/Module.kabi_mips64_", 4}, Table{"desktop/sw64/Module.kabi_sw64_", 3},
          Table{"server/loongarch/Module.kabi_loongarch64_", 3}}) {
        for (int i = 0; i < t.count; ++i) {
            std::string path = ref_dir() + t.pattern + std::to_string(i);
            SCOPED_TRACE(path);
            // A missing list stops the test here under its own path, instead of showing up as a
            // failed run.
            ASSERT_TRUE(fs::is_regular_file(path));
            // A real list compared with itself is compatible.
            auto r = run({"-t", "5", "-s", path, "-d", path});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(result("sys_comapre.txt"), "compare_restult: 0\n版本KABI兼容!\n" + kSep + "\n");
        }
    }

    // A module built against the first server list: compatible with it, and the later
    // kernels changed some of its symbols.
    std::ifstream in(ref_dir() + "server/x86/Module.kabi_x86_64_0");
    // Takes the first 40 records of the list. The size is tested before reading, and getline drops
    // the module and export fields, so each round starts at a new line.
    std::vector<Sym> mod;
    std::string crc, name, rest;
    while (mod.size() < 40 && in >> crc >> name && std::getline(in, rest)) mod.push_back({crc, name});
    // The loop also stops at the end of the file or at a bad record, so this rules out a module
    // with fewer symbols than intended.
    ASSERT_EQ(mod.size(), 40u);
    fake_uname("6.6.0-14.x86_64");
    auto r = run({"-m", build_module(mod), "-a", "x86_64", "-t", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(result("0_module_compare.txt"), "compare_restult: 0\n版本KABI兼容!\n" + kSep + "\n");
    // Asks only for at least one incompatible symbol, because the exact names depend on the
    // contents of the shipped lists.
    EXPECT_NE(result("2_module_compare.txt").find("not_com: "), std::string::npos);
}

// ---------------------------------------------------------------- read back by the main program

// What the main program's kABI result parser makes of one result file.
struct Record {
    // Kept as JSON and not as a string, because the text "0" means compatible while the number 0
    // means that no verdict was found.
    tool::Json result;  // a text, or the number 0 when no result line is recognised
    size_t not_com_count;
    size_t uncontroll_count;
    std::string desc;
    std::vector<std::pair<std::string, std::string>> compat_data;  // name, type
};

// The ASSERT checks return from this helper only, so the calling test goes on with its next
// outcome after a failure.
void expect_record(const tool::Json& got, const Record& want) {
    ASSERT_TRUE(got.is_object()) << tool::json_dumps(got);
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    // Compares the keys in order, not just as a set. A JSON type that sorted its keys would put
    // compat_data first and fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "not_com_count", "uncontroll_count", "desc", "compat_data"}));

    // Compares the kind of value before the value itself, so that a text and a number cannot be
    // mistaken for each other.
    EXPECT_STREQ(got["result"].type_name(), want.result.type_name()) << tool::json_dumps(got["result"]);
    EXPECT_EQ(got["result"], want.result);
    ASSERT_TRUE(got["not_com_count"].is_number_integer());
    EXPECT_EQ(got["not_com_count"].get<size_t>(), want.not_com_count);
    ASSERT_TRUE(got["uncontroll_count"].is_number_integer());
    EXPECT_EQ(got["uncontroll_count"].get<size_t>(), want.uncontroll_count);
    ASSERT_TRUE(got["desc"].is_string());
    EXPECT_EQ(got["desc"].get<std::string>(), want.desc);

    const tool::Json& data = got["compat_data"];
    ASSERT_TRUE(data.is_array());
    ASSERT_EQ(data.size(), want.compat_data.size()) << tool::json_dumps(data);
    for (size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> entry_keys;
        for (auto it = data[i].begin(); it != data[i].end(); ++it) entry_keys.push_back(it.key());
        EXPECT_EQ(entry_keys, (std::vector<std::string>{"name", "type"}));
        EXPECT_EQ(data[i]["name"], want.compat_data[i].first);
        EXPECT_EQ(data[i]["type"], want.compat_data[i].second);  // a text, never a number
    }
}

// The module and the compared list: a, b, c, d. One reference list per outcome.
struct Outcome {
    // Used by both read-back tests: `reference` becomes the -d list in mode 5 and one numbered
    // list in mode 3, and both must yield the same `record`.
    const char* name;
    std::vector<Sym> reference;
    Record record;
};

// The CRCs are written with eight digits. The all-incompatible outcome relies on this, as its
// reference has 0xa for 0x0000000a: equal as numbers but different as texts.
std::vector<Sym> four() {
    return {{"0x0000000a", "sym_a"}, {"0x0000000b", "sym_b"}, {"0x0000000c", "sym_c"}, {"0x0000000d", "sym_d"}};
}

std::vector<Outcome> outcomes() {
    // Type "2" marks an incompatible symbol and "1" one outside the list. Names come in module
    // order within each type, so sym_b precedes sym_d although the reference has them the other
    // way round. Both -1 verdicts give counts of 0, because those files list no names.
    return {
        {"compatible", four(), {"0", 0, 0, "KABI兼容", {}}},
        {"incompatible",
         {{"0x0000000a", "sym_a"}, {"0xbbbbbbbb", "sym_b"}, {"0x0000000d", "sym_d"}},
         {"2", 1, 1, "KABI不兼容", {{"sym_b", "2"}, {"sym_c", "1"}}}},
        // As many outside the list as incompatible: every symbol still listed, incompatible first.
        {"incompatible and outside alike",
         {{"0xdddddddd", "sym_d"}, {"0xbbbbbbbb", "sym_b"}},
         {"2", 2, 2, "KABI不兼容", {{"sym_b", "2"}, {"sym_d", "2"}, {"sym_a", "1"}, {"sym_c", "1"}}}},
        {"all incompatible",
         {{"0xa", "sym_a"}, {"0xb", "sym_b"}, {"0xc", "sym_c"}, {"0xd", "sym_d"}},
         {"-1", 0, 0, "符号都不兼容, 请检查", {}}},
        // Its result line has a blank before the colon, which the parser does not take.
        {"all outside the list", {{"0x1", "other"}}, {tool::Json(0), 0, 0, "符号都不在管控范围内, 请检查", {}}},
        {"partly outside the list",
         {{"0x0000000a", "sym_a"}, {"0x0000000c", "sym_c"}},
         {"1", 0, 2, "存在不在管控范围内的符号无法判断", {{"sym_b", "1"}, {"sym_d", "1"}}}},
    };
}

TEST_F(Ksymcheck, ModeFiveResultReadBack) {
    // Both sides find the file at the same place below the system root.
    ASSERT_EQ(tool::kabi_sys_result_file(), out_dir() + "sys_comapre.txt");
    // The source stays the same for all outcomes; only the reference list changes from round to
    // round.
    write_file(work / "src", symvers(four()));
    for (const Outcome& o : outcomes()) {
        SCOPED_TRACE(o.name);
        write_file(work / "dst", symvers(o.reference));
        auto r = run({"-s", work / "src", "-d", work / "dst", "-a", "x86_64", "-t", "5"});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_record(tool::parse_compat_kabi_data(tool::kabi_sys_result_file()), o.record);
    }

    // No symbol at all is the compatible outcome.
    write_file(work / "empty", "");
    // The reference left by the last round is still there, so only the source is empty. No -a is
    // given, as the result file does not depend on it.
    ASSERT_EQ(run({"-s", work / "empty", "-d", work / "dst", "-t", "5"}).status, 0);
    expect_record(tool::parse_compat_kabi_data(tool::kabi_sys_result_file()), {"0", 0, 0, "KABI兼容", {}});
}

TEST_F(Ksymcheck, ModeThreeResultsReadBack) {
    // A desktop kernel checks six x86_64 lists: one outcome per list.
    fake_uname("5.4.18-53-generic");
    const std::string ko = build_module(four());
    const auto cases = outcomes();
    // Must equal the number of x86_64 desktop lists. With fewer outcomes the run would stop at a
    // missing list, and with more the extra ones would have no result file.
    ASSERT_EQ(cases.size(), 6u);
    for (size_t i = 0; i < cases.size(); ++i)
        write_list("desktop/x86/Module.kabi_x86_64_" + std::to_string(i), cases[i].reference);

    auto r = run({"-m", ko, "-a", "x86_64", "-t", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Confirms for each index that the parser's side and the program agree on the file name
        // before its contents are compared.
        ASSERT_EQ(tool::kabi_module_result_file(int(i)), out_dir() + std::to_string(i) + "_module_compare.txt");
        expect_record(tool::parse_compat_kabi_data(tool::kabi_module_result_file(int(i))), cases[i].record);
    }
}

}  // namespace
