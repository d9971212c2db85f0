// Applications as package files, directories and installed packages.
#include "ovcheck/utils/unpack.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "ovcheck/utils/utils.hpp"
#include "ovfixture.hpp"
#include "support/expect_error.hpp"
#include "support/fifounblock.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/fs/dirs.hpp"

using namespace ovcheck;
using testsupport::TempDir;

namespace {

std::vector<std::string> sorted(const tool::Json& list) {
    auto v = list.get<std::vector<std::string>>();
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> keys(const tool::Json& obj) {
    std::vector<std::string> k;
    for (auto& [key, value] : obj.items()) k.push_back(key);
    return k;
}

// A tar or zip archive written by Python with members that point outside the destination.
std::string hostile_archive(const TempDir& d, const std::string& kind) {
    const std::string& tree = ovtest::app_tree();
    std::string out = d / ("hostile." + kind);
    std::string script = R"PY(
import sys, tarfile, zipfile, io
kind, out, so, jar = sys.argv[1:5]
members = [("/abs/lib/libabs.so", so), ("../../up/bin/upexe", so), ("./ok/x.jar", jar)]
if kind == "zip":
    with zipfile.ZipFile(out, "w") as z:
        for name, src in members:
            z.write(src, name)
else:
    mode = "w:gz" if kind == "tar.gz" else "w"
    with tarfile.open(out, mode) as t:
        for name, src in members:
            t.add(src, arcname=name)
        for name, target in [("outlink", "/etc"), ("rel/outlink2", "../../x"), ("inlink", "ok/x.jar")]:
            info = tarfile.TarInfo(name)
            info.type = tarfile.SYMTYPE
            info.linkname = target
            t.addfile(info)
)PY";
    run_command({"python3", "-c", script, kind, out, tree + "/usr/lib64/libovdemo.so.1",
                 tree + "/usr/share/ovc/ovdemo.jar"});
    return out;
}

}  // namespace

TEST(Unpack, RpmFileUnpackedIntoTheTemporaryDirectory) {
    TempDir temp("ovtemp");
    TempDir names("ov name's;dir");
    // An RPM under another name and a path with blanks, quotes and ";" is still an RPM.
    std::string odd = names / "my app \"x\";$(false).data";
    testsupport::write_file(odd, tool::read_file(ovtest::app_rpm()));
    auto result = UnPackApp::get(odd, temp.path());
    EXPECT_EQ(keys(result), (std::vector<std::string>{"elf", "jar"}));
    EXPECT_EQ(sorted(result["elf"]),
              (std::vector<std::string>{temp / "usr/bin/ovdemo", temp / "usr/lib64/libovdemo.so.1"}));
    EXPECT_EQ(sorted(result["jar"]), (std::vector<std::string>{temp / "usr/share/ovc/ovdemo.jar"}));
    // The absolute link of the package is unpacked as a link and not listed.
    EXPECT_TRUE(tool::ospath::islink(temp / "usr/lib64/libovdemo.so"));
}

TEST(Unpack, TarAndZipKeepEveryMemberInside) {
    for (std::string kind : {"tar", "tar.gz", "zip"}) {
        SCOPED_TRACE(kind);
        TempDir d("ovarch"), temp("ovtemp");
        std::string archive = hostile_archive(d, kind);
        auto result = UnPackApp::get(archive, temp.path());
        EXPECT_EQ(sorted(result["elf"]), (std::vector<std::string>{temp / "abs/lib/libabs.so", temp / "up/bin/upexe"}));
        EXPECT_EQ(sorted(result["jar"]), (std::vector<std::string>{temp / "ok/x.jar"}));
        EXPECT_FALSE(tool::ospath::lexists(temp / "outlink"));
        EXPECT_FALSE(tool::ospath::lexists(temp / "rel/outlink2"));
        if (kind != "zip") {
            EXPECT_TRUE(tool::ospath::islink(temp / "inlink"));
        }
        EXPECT_FALSE(tool::ospath::lexists(d / "up"));
    }
}

// A package file another user keeps exchanging for a FIFO or for an archive of another kind: the
// file is opened once, so what is typed is what is unpacked. Each try unpacks the package or the
// archive whole, or finds no file to unpack; a FIFO never holds it, and a file is never handed to
// the unpacker of another kind.
TEST(Unpack, WhatIsTypedIsWhatIsUnpacked) {
    TempDir d("ovswap");
    const std::string app = d / "app", swap = d / "swap";
    testsupport::write_file(app, tool::read_file(ovtest::app_rpm()));
    const std::string tree = ovtest::app_tree();
    testsupport::FifoUnblocker unblock({app, swap});
    for (const bool as_fifo : {true, false}) {
        SCOPED_TRACE(as_fifo ? "exchanged with a FIFO" : "exchanged with a tar archive");
        ::unlink(swap.c_str());
        if (as_fifo)
            ASSERT_EQ(::mkfifo(swap.c_str(), 0644), 0);
        else
            run_command({"tar", "-C", tree, "-czf", swap, "usr/bin/ovdemo"});
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done) ::renameat2(AT_FDCWD, app.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        });
        int unpacked = 0, none = 0;
        for (int i = 0; i < 100; ++i) {
            TempDir temp("ovtemp");
            try {
                auto result = UnPackFile::get(app, temp.path());
                const auto elf = sorted(result["elf"]);
                // The package's two ELF files, or the archive's one.
                EXPECT_TRUE(elf.size() == 2 || (!as_fifo && elf == std::vector<std::string>{temp / "usr/bin/ovdemo"}))
                    << elf.size();
                ++unpacked;
            } catch (const tool::TypeError& e) {
                // A FIFO, or a file exchanged between its look and its open.
                EXPECT_EQ(std::string(e.what()), "no application file to unpack: " + app);
                ++none;
            }
        }
        done = true;
        swapper.join();
        EXPECT_EQ(unpacked + none, 100);
    }
}

TEST(Unpack, UnsupportedFilesAndDamagedArchives) {
    TempDir d("ovbad"), temp("ovtemp");
    std::string elf = ovtest::app_tree() + "/usr/bin/ovdemo";
    testsupport::write_file(d / "data.txt", "text\n");
    run_command({"tar", "-C", d.path(), "-cJf", d / "app.tar.xz", "data.txt"});
    for (const std::string& path : {elf, d / "app.tar.xz"}) {
        testsupport::expect_error<NotSuppordError>([&] { UnPackApp::get(path, temp.path()); },
                                                   "无法识别或不支持的文件类型" + path, path);
    }
    // A link to a package file passes the file test but is typed as a link.
    ASSERT_EQ(::symlink(ovtest::app_rpm().c_str(), (d / "link.rpm").c_str()), 0);
    EXPECT_THROW(UnPackApp::get(d / "link.rpm", temp.path()), NotSuppordError);
    // gzip data holding no tar archive: the reader's error, no application-check error.
    testsupport::write_file(d / "plain", "no tar here\n");
    run_command({"gzip", "-k", d / "plain"});
    EXPECT_THROW(UnPackApp::get(d / "plain.gz", temp.path()), tool::ExtractError);
    EXPECT_TRUE(tool::fs::list_dir(temp.path()).empty());
    // A cut-off package is still typed as an RPM; its payload fails as a command would.
    std::string whole = tool::read_file(ovtest::app_rpm());
    testsupport::write_file(d / "cut.rpm", whole.substr(0, whole.size() - 2000));
    EXPECT_THROW(UnPackApp::get(d / "cut.rpm", temp.path()), ShellException);
    EXPECT_TRUE(tool::fs::list_dir(temp.path()).empty());
}

TEST(Unpack, DirectoryExaminedInPlace) {
    TempDir d("ovdir"), temp("ovtemp"), links("ovlinks");
    const std::string& tree = ovtest::app_tree();
    auto copy = [&](const std::string& from, const std::string& rel) {
        testsupport::write_file(d / rel, tool::read_file(from), 0755);
    };
    copy(tree + "/usr/lib64/libovdemo.so.1", "lib/libovdemo.so.1");
    copy(tree + "/usr/bin/ovdemo", ".hidden/ovdemo");
    copy(tree + "/usr/share/ovc/ovdemo.jar", "a b/x.jar");
    testsupport::write_file(d / "notes.txt", "x");
    ASSERT_EQ(::symlink((d / "lib/libovdemo.so.1").c_str(), (d / "lib/libovdemo.so").c_str()), 0);
    copy(tree + "/usr/bin/ovdemo", "../ovoutside/ovdemo");
    ASSERT_EQ(::symlink(tool::ospath::dirname(d.path() + "/../ovoutside/x").c_str(), (d / "linkdir").c_str()), 0);
    auto result = UnPackApp::get(d.path() + "/./", temp.path());
    EXPECT_EQ(sorted(result["elf"]), (std::vector<std::string>{d / ".hidden/ovdemo", d / "lib/libovdemo.so.1"}));
    EXPECT_EQ(sorted(result["jar"]), (std::vector<std::string>{d / "a b/x.jar"}));
    EXPECT_TRUE(tool::fs::list_dir(temp.path()).empty());

    // A start directory given through a link is walked.
    ASSERT_EQ(::symlink(d.path().c_str(), (links / "app").c_str()), 0);
    auto via_link = UnPackApp::get(links / "app", temp.path());
    EXPECT_EQ(sorted(via_link["elf"]),
              (std::vector<std::string>{links / "app/.hidden/ovdemo", links / "app/lib/libovdemo.so.1"}));

    TempDir empty("ovempty");
    EXPECT_EQ(tool::json_dumps(UnPackApp::get(empty.path(), temp.path())), R"({"elf": [], "jar": []})");
    tool::fs::remove_tree(d.path() + "/../ovoutside");
}

// An application folder another user keeps changing: a folder inside exchanged for a link to a
// folder elsewhere never has the files there typed and listed as the application's.
TEST(Unpack, AFolderExchangedForALinkIsNeverScanned) {
    TempDir d("ovscan"), elsewhere("ovelsewhere"), temp("ovtemp");
    const std::string& tree = ovtest::app_tree();
    testsupport::write_file(d / "lib/libovdemo.so.1", tool::read_file(tree + "/usr/lib64/libovdemo.so.1"), 0755);
    testsupport::write_file(elsewhere / "other.so", tool::read_file(tree + "/usr/lib64/libovdemo.so.1"), 0755);
    const std::string lib = d / "lib", swap = d / "swap";
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), swap.c_str()), 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done) ::renameat2(AT_FDCWD, lib.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    int listed = 0;
    for (int i = 0; i < 100; ++i) {
        const auto elf = sorted(UnPackApp::get(d.path(), temp.path())["elf"]);
        for (const auto& path : elf) EXPECT_TRUE(path.ends_with("/libovdemo.so.1")) << path;
        listed += static_cast<int>(elf.size());
    }
    done = true;
    swapper.join();
    EXPECT_LE(listed, 100);
}

TEST(Unpack, InstalledPackages) {
    TempDir home("ovhome");
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);  // Debian's rpm keeps its database in ~/.rpmdb
    std::string reloc = testsupport::fixture_rpm("ovc-reloc-2.0-3.x86_64.rpm", "ovcheck");
    run_command({"rpm", "-i", "--nodeps", "--noscripts", "--excludepath", "/usr/lib/.build-id", "--relocate",
                 "/opt/ovcreloc=" + home.path() + "/inst", reloc});
    TempDir temp("ovtemp");
    auto result = UnPackApp::get("ovc-reloc-2.0-3.x86_64", temp.path());
    EXPECT_EQ(tool::json_dumps(result), tool::json_dumps(tool::Json{{"elf", {home.path() + "/inst/bin/ovcreloc"}},
                                                                    {"jar", tool::Json::array()}}));
    // A listed file that is gone is left out.
    ::unlink((home.path() + "/inst/bin/ovcreloc").c_str());
    EXPECT_EQ(UnPackApp::get("ovc-reloc-2.0-3.x86_64", temp.path())["elf"], tool::Json::array());

    for (const std::string& name : {std::string("ovc-reloc"), home / "no such path"}) {
        testsupport::expect_error<NotInstalledError>([&] { UnPackApp::get(name, temp.path()); },
                                                     "rpm package " + name + " dose not installed", name);
    }
    if (old_home)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}
