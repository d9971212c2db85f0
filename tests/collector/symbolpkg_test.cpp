/*
 * Checks how debug-info packages are unpacked, how the alternate debug files named by their
 * `.gnu_debugaltlink` sections are found below a package root, and how companion packages supply
 * missing ones; also how sonames are read and debug packages chosen by name. Most tests unpack
 * fixture packages into a temporary folder, alter one aspect, often a section rewritten by
 * `objcopy`, and compare the answers with a table of cases. Steps that could block on a FIFO or
 * change process-wide state run in a child process, whose exit code carries the verdict back to
 * the test.
 */
#include "collector/symbolpkg.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/childrun.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/extract.hpp"
#include "tool/command.hpp"
#include "tool/formats/digest.hpp"

using namespace collector;
namespace fs = std::filesystem;

namespace {
const std::string kDebug = "pm-plain-debuginfo-5.1.8-6.ov10.x86_64.rpm";
// The unpack folder is named after the package file, with `.rpm` dropped and the dot before the
// architecture turned into an underscore: `...ov10.x86_64.rpm` gives `...ov10_x86_64`.
const std::string kDir = "pm-plain-debuginfo-5.1.8-6.ov10_x86_64";
}  // namespace

TEST(DebugRpm, EmptyWorkPathUnpacksBelowTheWorkingDirectory) {
    testsupport::TempDir dir;
    // The child opens this path after its `chdir`, so it has to hold from any working directory.
    std::string file = testsupport::fixture_rpm(kDebug, "pkgmeta");
    // The working directory belongs to the process: change it in a child only.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through `_exit` on every path: it must not return into the test runner or
    // destroy its copy of `dir`, whose files the parent reads afterwards.
    if (pid == 0) {
        // The exit code tells the parent which step failed: 1 for the `chdir`, 2 for a package not
        // recognised as debug info, 3 for an exception.
        int rc = 1;
        try {
            if (::chdir(dir.path().c_str()) == 0) {
                DebugRpm d(file, "");
                d.walk_files();
                rc = d.is_debug_info_rpm() ? 0 : 2;
            }
        } catch (...) {
            rc = 3;
        }
        ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // `WEXITSTATUS` means something only for a child that exited by itself, so a death by signal
    // has to stop the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::read_file(dir / (kDir + "/usr/lib/debug/usr/bin/pm-plain.debug")), "debug\n");
}

TEST(DebugRpm, WalkFilesUnpacksOnce) {
    testsupport::TempDir dir;
    DebugRpm d(testsupport::fixture_rpm(kDebug, "pkgmeta"), dir.path());
    std::string file = dir / (kDir + "/usr/lib/debug/usr/bin/pm-plain.debug");
    d.walk_files();
    // The altered text is a marker: if the second walk unpacked again, the package's own `debug`
    // line would replace it.
    testsupport::write_file(file, "changed");
    d.walk_files();
    EXPECT_EQ(testsupport::read_file(file), "changed");
    // Cleaning also resets the unpacked state, so the next walk unpacks afresh and the original
    // content returns.
    d.clean_uncompress();
    d.walk_files();
    EXPECT_EQ(testsupport::read_file(file), "debug\n");
}

TEST(DebugRpm, RemoteLocationReadsNothing) {
    testsupport::TempDir dir;
    // Constructing from a URL must not fetch anything: the name stays unset and the work folder
    // stays empty.
    DebugRpm d("http://127.0.0.1:9/debug/Packages/" + kDebug, dir.path());
    EXPECT_THROW((void)d.nvr(), UnsetFieldError);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    testsupport::expect_error<UnsetFieldError>([&] { d.walk_files(); }, "DebugRpm._uncompress_path is not set",
                                               "walked");
}

namespace {

// The packages of the split build "splitdbg" 1.0 (see its spec) and their file names.
std::string split_rpm(const std::string& name, const std::string& version = "1.0") {
    // Version 1.0 comes from the `splitorigin` fixtures and any other version from `splittarget`,
    // so `split_rpm("splitdbg-debuginfo", "2.0")` picks `splitdbg-debuginfo-2.0-1.ov1.x86_64.rpm`
    // from the latter.
    return testsupport::fixture_rpm(name + "-" + version + "-1.ov1.x86_64.rpm",
                                    version == "1.0" ? "splitorigin" : "splittarget");
}
// In-package paths start with a slash, so they are appended to a root by plain concatenation.
const std::string kExtraDebug = "/usr/lib/debug/usr/lib64/libsplitextra.so.1-1.0-1.ov1.x86_64.debug";
const std::string kDwz = "/usr/lib/debug/.dwz/splitdbg-1.0-1.ov1.x86_64";

void run(const std::vector<std::string>& argv) {
    tool::ProcessResult r = tool::run_process(argv);
    // A failed assertion returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
}

}  // namespace

TEST(DebugRpm, AlternateDebugFileLinks) {
    testsupport::TempDir dir;
    const std::string unpacked = dir / "extra";
    tool::extract_rpm_payload(split_rpm("splitdbg-extra-debuginfo"), unpacked);
    const std::string debug_file = unpacked + kExtraDebug;
    // The section holds a file name, a NUL byte and then the build ID of the alternate file. These
    // 20 bytes fill the ID's place; the cases vary only the name and its terminator.
    const std::string id(20, '\x07');
    // `link` is the name exactly as stored, while `missing` holds resolved in-package paths. A
    // relative name starts at the debug file's folder: from `/usr/lib/debug/usr/lib64`,
    // `../../.dwz/splitdbg-1.0-1.ov1.x86_64` leads to
    // `/usr/lib/debug/.dwz/splitdbg-1.0-1.ov1.x86_64`, which is `kDwz`. Steps up beyond the
    // package root stop there, so the climbing case ends at `/etc/alt`.
    const struct {
        const char* what;
        std::optional<std::string> section;  // replaces the file's .gnu_debugaltlink
        std::optional<std::string> link;
        std::vector<std::string> missing;
    } cases[] = {
        {"as dwz writes it", std::nullopt, "../../.dwz/splitdbg-1.0-1.ov1.x86_64", {kDwz}},
        {"absolute",
         "/usr/lib/debug/.dwz/other" + std::string(1, '\0') + id,
         "/usr/lib/debug/.dwz/other",
         {"/usr/lib/debug/.dwz/other"}},
        {"climbing out stays in the package",
         "../../../../../../../../etc/alt" + std::string(1, '\0') + id,
         "../../../../../../../../etc/alt",
         {"/etc/alt"}},
        {"no end to the name", "/usr/lib/debug/.dwz/other", std::nullopt, {}},
        {"empty name", std::string(1, '\0') + id, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own root because `missing_alt_files` looks through the whole tree
        // and would also report the debug file of an earlier case.
        testsupport::TempDir root;
        const std::string file = root.path() + kExtraDebug;
        fs::create_directories(fs::path(file).parent_path());
        fs::copy_file(debug_file, file);
        if (c.section) {
            testsupport::write_file(dir / "section", *c.section);
            // Without an output name `objcopy` rewrites the file in place. The old section goes in
            // the same call, so that the file carries only the replacement.
            run({"objcopy", "--remove-section", ".gnu_debugaltlink", "--add-section",
                 ".gnu_debugaltlink=" + (dir / "section"), file});
        }
        EXPECT_EQ(debug_alt_link(file), c.link);
        EXPECT_EQ(missing_alt_files(root.path()), c.missing);
    }
    // Files without a readable section: a stripped library, a text file, a missing file, the debug
    // file cut short.
    tool::extract_rpm_payload(split_rpm("splitdbg-extra"), dir / "lib");
    // The literal is split because `E` is a hex digit: written in one piece, the escape would read
    // as `\x7fE`.
    testsupport::write_file(dir / "text", "\x7f"
                                          "ELF is what this is not");
    // After the 64-byte ELF64 header 36 bytes remain, too few for even one 64-byte section header,
    // so the header points at a table that is not there.
    testsupport::write_file(dir / "cut", testsupport::read_file(debug_file).substr(0, 100));
    for (const std::string& f : {dir / "lib/usr/lib64/libsplitextra.so.1", dir / "text", dir / "none", dir / "cut"})
        EXPECT_EQ(debug_alt_link(f), std::nullopt) << f;
    // The dwz file present: nothing is missing.
    tool::extract_rpm_payload(split_rpm("splitdbg-debuginfo"), unpacked);
    // `unpacked` already holds the extra debug file from the start of the test; the payload just
    // added brings the `.dwz` file it links to.
    EXPECT_EQ(missing_alt_files(unpacked), std::vector<std::string>{});
}

TEST(DebugRpm, CompanionsShippingTheDwzFileJoinTheRoot) {
    testsupport::TempDir dir;
    // An unreadable companion is passed over: the first case lists it before the package that
    // helps and still expects success.
    testsupport::write_file(dir / "broken.rpm", "not a package");
    const std::string main_debug = split_rpm("splitdbg-debuginfo");
    const std::string extra_debug = split_rpm("splitdbg-extra-debuginfo");
    const std::string odd_debug = testsupport::fixture_rpm("splitodd-libs-debuginfo-1.0-1.ov1.x86_64.rpm",
                                                           "splitorigin");
    // This has the same package name as the right holder, but its `.dwz` file is named for 2.0.
    // What counts is shipping the exact missing path, not the package name.
    const std::string later_main_debug = split_rpm("splitdbg-debuginfo", "2.0");
    const struct {
        const char* what;
        std::string chosen;
        std::vector<std::string> companions;
        // `unpacked` is the expected return value: the companions that were really used, not all
        // those offered. The `absent` paths show that the others left nothing in the root.
        std::vector<std::string> unpacked;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"the holder after packages that do not ship it",
         extra_debug,
         {odd_debug, dir / "broken.rpm", later_main_debug, main_debug},
         {main_debug},
         {kDwz, "/usr/lib/debug/usr/lib64/libsplitmain.so.1-1.0-1.ov1.x86_64.debug"},
         {"/usr/lib/debug/splitodd/libs", "/usr/lib/debug/.dwz/splitdbg-2.0-1.ov1.x86_64"}},
        {"nothing missing", main_debug, {extra_debug}, {}, {kDwz}, {kExtraDebug}},
        {"no companions", extra_debug, {}, {}, {kExtraDebug}, {kDwz}},
        {"no companion ships it", extra_debug, {odd_debug, later_main_debug}, {}, {}, {kDwz}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir root;
        // The work path can stay empty since this object is never walked; the chosen package is
        // unpacked by the test and its root passed in.
        DebugRpm d(c.chosen, "");
        d.companions = c.companions;
        tool::extract_rpm_payload(c.chosen, root.path());
        EXPECT_EQ(d.unpack_alt_companions(root.path()), c.unpacked);
        for (const auto& p : c.present) EXPECT_TRUE(fs::exists(root.path() + p)) << p;
        for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(root.path() + p)) << p;
    }
}

namespace {

/// A copy of the split build's debug file whose .gnu_debugaltlink names `link`.
void debug_file_linking(const std::string& from, const std::string& file, const std::string& link,
                        const std::string& scratch) {
    fs::create_directories(fs::path(file).parent_path());
    fs::copy_file(from, file, fs::copy_options::overwrite_existing);
    // The layout is the name, its NUL terminator and 20 bytes in the place of the build ID;
    // without the NUL the name would count as unreadable.
    testsupport::write_file(scratch, link + std::string(1, '\0') + std::string(20, '\x07'));
    // `objcopy` has read the scratch file by the time `run` returns, so callers may reuse one
    // scratch path for several debug files.
    run({"objcopy", "--remove-section", ".gnu_debugaltlink", "--add-section", ".gnu_debugaltlink=" + scratch, file});
}

}  // namespace

// A debug package may ship /usr/lib/debug, /usr/lib or /usr as a link to a host folder. What the
// host folder holds (a debug file naming an alternate file, a FIFO) must neither reach the
// answer nor block it; the debug files the package itself holds still count.
TEST(DebugRpm, AlternateDebugFilesAreLookedForBelowThePackageRootOnly) {
    testsupport::TempDir dir;
    tool::extract_rpm_payload(split_rpm("splitdbg-extra-debuginfo"), dir / "extra");
    const std::string debug_file = dir / ("extra" + kExtraDebug);
    // The host's own debug folder, as a link out of the package would show it.
    const std::string host = dir / "host";
    // This also creates the host's debug folder, which the `mkfifo` below needs.
    debug_file_linking(debug_file, host + "/usr/lib/debug/host.debug", "/usr/lib/debug/.dwz/host-secret",
                       dir / "section");
    ASSERT_EQ(::mkfifo((host + "/usr/lib/debug/pipe.debug").c_str(), 0644), 0);
    // A lookup that followed the link of the last case would find this file and wrongly call the
    // alternate file present.
    testsupport::write_file(host + "/dwz/inside-dwz", "host");

    const std::string inside = "/usr/lib/debug/.dwz/inside-dwz";
    const struct {
        const char* what;
        std::function<void(const std::string& root)> make;
        std::vector<std::string> missing;
    } cases[] = {
        {"/usr/lib/debug a link out",
         [&](const std::string& root) {
             // Only the parent folders are real; the last component must be free so that the link
             // can take its place.
             fs::create_directories(root + "/usr/lib");
             fs::create_symlink(host + "/usr/lib/debug", root + "/usr/lib/debug");
         },
         {}},
        {"/usr/lib a link out",
         [&](const std::string& root) {
             fs::create_directories(root + "/usr");
             fs::create_symlink(host + "/usr/lib", root + "/usr/lib");
         },
         {}},
        {"/usr a link out", [&](const std::string& root) { fs::create_symlink(host + "/usr", root + "/usr"); }, {}},
        {"a relative link climbing out",
         [&](const std::string& root) {
             fs::create_directories(root + "/usr/lib");
             // The link resolves from `root/usr/lib`: three steps up pass `usr` and the root
             // itself and end in `dir`, where `host` lies.
             fs::create_symlink("../../../host/usr/lib/debug", root + "/usr/lib/debug");
             // Proves that the link reaches the host file; a dangling link would let the case pass
             // without testing anything.
             ASSERT_TRUE(fs::exists(root + "/usr/lib/debug/host.debug"));
         },
         {}},
        {"links and a FIFO inside the debug folder, beside a debug file of the package",
         [&](const std::string& root) {
             // This comes first because it creates the folders that the links and the FIFO below
             // are placed in. Its own alternate file is absent, so it is the one entry expected.
             debug_file_linking(debug_file, root + "/usr/lib/debug/usr/lib64/own.debug", inside, dir / "section");
             fs::create_symlink(host + "/usr/lib/debug", root + "/usr/lib/debug/usr/escape");
             fs::create_symlink(host + "/usr/lib/debug/host.debug", root + "/usr/lib/debug/usr/lib64/host.debug");
             ASSERT_EQ(::mkfifo((root + "/usr/lib/debug/usr/lib64/pipe.debug").c_str(), 0644), 0);
         },
         {inside}},
        {"the alternate file exists only through a link out",
         [&](const std::string& root) {
             debug_file_linking(debug_file, root + "/usr/lib/debug/usr/lib64/own.debug", inside, dir / "section");
             // The host folder does hold `inside-dwz`, yet the path still counts as missing
             // because it is reached only through a link out of the root.
             fs::create_symlink(host + "/dwz", root + "/usr/lib/debug/.dwz");
         },
         {inside}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Beside the host folder, so that a relative link three folders up reaches it.
        const std::string root = dir / ("root" + std::to_string(++n));
        fs::create_directories(root);
        c.make(root);
        // A blocked open would hang the test: the child is ended by an alarm instead.
        testsupport::ChildRun r = testsupport::run_in_child([&] {
            ::alarm(120);
            std::vector<std::string> got = missing_alt_files(root);
            // The child's vector is lost with the child, so what it found is printed to explain a
            // failure in the parent.
            for (const auto& m : got) std::fprintf(stderr, "missing: %s\n", m.c_str());
            return got == c.missing;
        });
        // When the alarm fires, the child dies by signal instead of exiting, which makes a blocked
        // open show up here.
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.code, 0);
    }
    // Named directly, neither a FIFO nor a link to a debug file is read.
    testsupport::TempDir parent;
    fs::create_symlink(host + "/usr/lib/debug/host.debug", parent / "link.debug");
    testsupport::ChildRun r = testsupport::run_in_child([&] {
        ::alarm(120);
        // The last condition is the control: the host file read by its real path does give a link,
        // so the refusal through `link.debug` is due to the symlink and not to the file.
        return !debug_alt_link(host + "/usr/lib/debug/pipe.debug") && !debug_alt_link(parent / "link.debug") &&
               debug_alt_link(host + "/usr/lib/debug/host.debug") == "/usr/lib/debug/.dwz/host-secret";
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.code, 0);
}

TEST(DebugRpm, ADownloadedCompanionIsCheckedAgainstItsChecksum) {
    const std::string main_debug = split_rpm("splitdbg-debuginfo");
    const std::string extra_debug = split_rpm("splitdbg-extra-debuginfo");
    const std::string bytes = testsupport::read_file(main_debug);
    testsupport::HttpServer server;
    const std::string url = server.url("/debug/" + fs::path(main_debug).filename().string());
    server.on("/debug/" + fs::path(main_debug).filename().string(), testsupport::HttpReply{200, {}, bytes});
    tool::Hasher h("sha256");
    h.update(bytes);
    const std::string digest = h.hex_digest();
    // The second value has the length of a SHA-256 hex digest but differs from the real one, so
    // the comparison has to fail rather than the parsing of the checksum.
    for (const std::string& given : {digest, std::string(64, '0')}) {
        const bool matches = given == digest;
        SCOPED_TRACE(matches ? "its own checksum" : "another checksum");
        testsupport::TempDir root;
        DebugRpm d(extra_debug, "");
        d.companions = {url};
        // The checksum is looked up by the companion's location, so the key must be the same
        // string as in `companions`.
        d.companion_checksums[url] = tool::http::Checksum{"sha256", given};
        tool::extract_rpm_payload(extra_debug, root.path());
        // A failed check is no exception: the companion is left out of the result and its `.dwz`
        // file never reaches the root.
        EXPECT_EQ(d.unpack_alt_companions(root.path()),
                  matches ? std::vector<std::string>{url} : std::vector<std::string>{});
        EXPECT_EQ(fs::exists(root.path() + kDwz), matches);
        if (!matches) {
            EXPECT_FALSE(fs::exists(root / fs::path(main_debug).filename().string()))
                << "a package that failed its check is not kept";
        }
    }
}

TEST(ElfSoname, NamesTheSonameOfAnObjectAndNothingOfWhatCannotBeRead) {
    testsupport::TempDir dir;
    tool::extract_rpm_payload(testsupport::fixture_rpm("abisoname-2.0-1.ov1.x86_64.rpm", "abiname"), dir / "pkg");
    const std::string lib = dir / "pkg/usr/lib64/";
    const std::string bump = testsupport::read_file(lib + "libbump-2.0.so");
    // The section header table dropped from the file header (e_shoff and e_shnum of ELF64).
    std::string headless = bump;
    // Everything else in the copy stays as in the readable `libbump-2.0.so`, so the lost section
    // table alone accounts for the missing answer.
    std::fill_n(headless.begin() + 0x28, 8, '\0');
    std::fill_n(headless.begin() + 0x3c, 2, '\0');
    testsupport::write_file(dir / "headless.so", headless);
    testsupport::write_file(dir / "cut.so", bump.substr(0, 200));
    testsupport::write_file(dir / "text.so", "\x7f"
                                             "ELF is what this is not");
    // Kept out of the table below, whose loop runs in the test process, where a blocked open would
    // stall everything.
    ASSERT_EQ(::mkfifo((dir / "pipe.so").c_str(), 0600), 0);
    const struct {
        std::string path;
        // An empty string means a readable object that has no soname; `nullopt` means that the
        // path could not be read as an object.
        std::optional<std::string> soname;
    } cases[] = {
        {lib + "libbump-2.0.so", "libbump-2.0.so"},
        {lib + "libplain.so.1", "libplain.so.1"},
        {lib + "libnoname-2.so", ""},          // an ELF object without one
        {lib + "libkept.so.1", std::nullopt},  // a link is not followed
        {dir / "headless.so", std::nullopt},
        {dir / "cut.so", std::nullopt},
        {dir / "text.so", std::nullopt},
        {dir / "none.so", std::nullopt},
        {dir.path(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(elf_soname(c.path), c.soname) << c.path;
    // A FIFO is never waited on: a blocked open ends the child by its alarm.
    testsupport::ChildRun r = testsupport::run_in_child([&] {
        ::alarm(120);
        // This tests for the absence of a value: an empty soname would still count as an answer
        // and fail.
        return !elf_soname(dir / "pipe.so");
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.code, 0);
}

// The debug packages a binary package gets, by name: its own, else the build's main one, and
// the rest as companions with the main one first.
TEST(ChooseDebugPackages, OwnPackageThenMainOneAndTheOthersAsCompanions) {
    using Strings = std::vector<std::string>;
    const std::string src = "h10dwzsplit-1.0-1.ov1.src.rpm";
    // The results are positions in this list: 0 is liba, 1 the build's main package, 2 libb. The
    // main one is deliberately not first, so that moving it to the front shows.
    const Strings split = {"h10dwzsplit-liba-debuginfo", "h10dwzsplit-debuginfo", "h10dwzsplit-libb-debuginfo"};
    struct Case {
        const char* name;
        std::string binary, src_rpm;
        Strings debug;
        // With `h10dwzsplit-libb` the wanted name is `h10dwzsplit-libb-debuginfo`, position 2; of
        // the rest, the main package goes first, giving `{1, 0}`. If the source name does not
        // parse, no main package is known and the rest keep their list order, `{0, 1}`.
        std::optional<size_t> own;
        std::vector<size_t> companions;
    } cases[] = {
        {"own package, main one first among the rest", "h10dwzsplit-libb", src, split, 2, {1, 0}},
        {"own package listed first", "h10dwzsplit-liba", src, split, 0, {1, 2}},
        {"no own package: the main one", "h10dwzsplit-tools", src, split, 1, {0, 2}},
        {"no own and no main package",
         "h10dwzsplit-tools",
         src,
         {"h10dwzsplit-liba-debuginfo", "x-debuginfo"},
         std::nullopt,
         {0, 1}},
        {"one debug package for the build", "h10dwzsplit-liba", src, {"h10dwzsplit-debuginfo"}, 0, {}},
        {"no debug package", "h10dwzsplit-liba", src, {}, std::nullopt, {}},
        // A source name that does not parse leaves the binary's own name to match.
        {"unparsable source, own package", "h10dwzsplit-libb", "junk", split, 2, {0, 1}},
        {"unparsable source, no own package", "h10dwzsplit-tools", "", split, std::nullopt, {0, 1, 2}},
        // A name that merely starts like the wanted one is another package.
        {"prefix is no match", "h10dwzsplit-lib", src, {"h10dwzsplit-liba-debuginfo"}, std::nullopt, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever is not chosen as `own` must come back as a companion, even when nothing was
        // chosen, so no debug package of the build is dropped.
        const DebugChoice choice = choose_debug_packages(c.binary, c.src_rpm, c.debug);
        EXPECT_EQ(choice.own, c.own);
        EXPECT_EQ(choice.companions, c.companions);
    }
}
