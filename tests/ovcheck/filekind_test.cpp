// File kinds and the common helpers, on files made in the test and the fixture package's files.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ovcheck/utils/utils.hpp"
#include "ovfixture.hpp"
#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"

using namespace ovcheck;
using testsupport::TempDir;

namespace {

// Checks how files are classified by content, name and link, and how small helpers resolve paths,
// write JSON, list packages and split rpm names. Tests that need real files build this fixture,
// which fills a temporary directory of its own with package files, a zip and a script. They then
// add links or renamed copies there, so the same bytes can be tried under several names. The other
// tests use the package tree, a bare directory or values in memory.
struct Files {
    TempDir dir{"ovkinds"};
    std::string so, exe, jar, zip, sh, rpm;
    Files() {
        const std::string& tree = ovtest::app_tree();
        auto copy = [&](const std::string& from, const std::string& name) {
            std::string to = dir / name;
            testsupport::write_file(to, tool::read_file(from), 0755);
            return to;
        };
        so = copy(tree + "/usr/lib64/libovdemo.so.1", "libovdemo.so.1");
        exe = copy(tree + "/usr/bin/ovdemo", "ovdemo");
        jar = copy(tree + "/usr/share/ovc/ovdemo.jar", "made-by-jar.jar");
        testsupport::write_file(dir / "in.txt", "zip member\n");
        run_command({"zip", "-q", "-j", dir / "plain.zip", dir / "in.txt"});
        zip = dir / "plain.zip";
        testsupport::write_file(dir / "script.sh", "#!/bin/sh\necho hello\n", 0755);
        sh = dir / "script.sh";
        rpm = copy(ovtest::app_rpm(), "package.bin");
    }
    // Returns the new link's path, so calls can be nested into chains. The target need not exist.
    std::string link(const std::string& target, const std::string& name) {
        std::string at = dir / name;
        EXPECT_EQ(::symlink(target.c_str(), at.c_str()), 0);
        return at;
    }
    std::string copy_as(const std::string& from, const std::string& name) {
        std::string to = dir / name;
        testsupport::write_file(to, tool::read_file(from));
        return to;
    }
};

}  // namespace

TEST(Filekind, LinksAreExaminedAsLinksButCountAsElf) {
    Files f;
    std::string to_so = f.link(f.so, "link.so");
    // The inner call runs first: exe-2 points to exe-1, which points to the program, so is_elf has
    // to follow two links.
    std::string chain = f.link(f.link(f.exe, "exe-1"), "exe-2");
    std::string dangling = f.link(f.dir / "missing", "dangling");
    EXPECT_TRUE(Filekind::is_elf(f.so));
    EXPECT_TRUE(Filekind::is_elf(f.exe));
    EXPECT_TRUE(Filekind::is_elf(to_so));
    // The same path passes is_elf above. Here the link itself is examined, and inode/symlink is
    // not among the ELF types.
    EXPECT_FALSE(Filekind::check_filekind(to_so, elf_mime_types()));
    EXPECT_EQ(Filekind::get_filekind(to_so), "inode/symlink");
    EXPECT_EQ(Filekind::get_filekind(f.so), "application/x-sharedlib");
    EXPECT_TRUE(Filekind::is_elf(chain));
    EXPECT_EQ(Filekind::get_filekind(f.exe), "application/x-pie-executable");
    EXPECT_FALSE(Filekind::get_filekind(dangling));
    EXPECT_FALSE(Filekind::is_elf(dangling));
    EXPECT_FALSE(Filekind::is_elf(f.dir / "nothing"));
}

TEST(Filekind, ArchivesJavaPythonTextAndRpmByContentAndName) {
    Files f;
    // Expected answers, in the order the loop asks for them. A plain zip counts as a jar once its
    // name ends in .jar, while missing.jar has no content to confirm it. The name alone is enough
    // for .java and the Python library endings, even when the file is absent. The shell script
    // stops counting as text when it is renamed to .py or .java.
    struct Case {
        std::string path;
        bool jar, java, python, text, rpm;
    } cases[] = {
        {f.jar, true, true, false, false, false},
        {f.copy_as(f.zip, "z.jar"), true, true, false, false, false},
        {f.zip, false, false, false, false, false},
        {f.copy_as(f.zip, "Z.class"), false, true, false, false, false},
        {f.dir / "missing.java", false, true, false, false, false},
        {f.dir / "missing.jar", false, false, false, false, false},
        {"/opt/app/m.cpython-311-x86_64-linux-gnu.so", false, false, true, false, false},
        {f.dir / "x.abi3.so", false, false, true, false, false},
        {f.dir / "upper.PY", false, false, false, false, false},
        {f.sh, false, false, false, true, false},
        {f.copy_as(f.sh, "script.py"), false, false, true, false, false},
        {f.copy_as(f.sh, "Script.java"), false, true, false, false, false},
        {f.exe, false, false, false, false, false},
        {f.rpm, false, false, false, false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Filekind::is_jar(c.path), c.jar);
        EXPECT_EQ(Filekind::is_java(c.path), c.java);
        EXPECT_EQ(Filekind::is_python(c.path), c.python);
        EXPECT_EQ(Filekind::is_text(c.path), c.text);
        EXPECT_EQ(Filekind::is_rpm(c.path), c.rpm);
    }
}

TEST(Filekind, ElfInsideAnUnpackedTreeNeverResolvesToTheHost) {
    const std::string& tree = ovtest::app_tree();
    // usr/lib64/libovdemo.so -> /usr/lib64/libovdemo.so.1, taken from the tree's root.
    EXPECT_TRUE(Filekind::is_elf_within(tree + "/usr/lib64/libovdemo.so", tree));
    TempDir t("ovhost");
    // Fatal on failure, because without the link the is_elf_within check would pass for the wrong
    // reason: a missing file is not ELF either.
    ASSERT_EQ(::symlink("/bin/sh", (t / "sh").c_str()), 0);
    EXPECT_TRUE(Filekind::is_elf(t / "sh"));                    // on the host
    EXPECT_FALSE(Filekind::is_elf_within(t / "sh", t.path()));  // /bin/sh is not in the tree
    EXPECT_EQ(resolve_within(tree, "usr/lib64/libovdemo.so"), tree + "/usr/lib64/libovdemo.so.1");
    // Leading .. steps stop at the tree's root instead of climbing out, so this becomes
    // usr/bin/ovdemo inside the tree.
    EXPECT_EQ(resolve_within(tree, "../../usr/bin/ovdemo"), tree + "/usr/bin/ovdemo");
    EXPECT_FALSE(resolve_within(tree, "usr/lib64/missing"));
}

TEST(Common, ProvideRequireCheckAndTypeTests) {
    Files f;
    // The flag changes what is accepted: with true, a package name or a directory passes but a
    // script does not; with false, an rpm file passes.
    struct Case {
        std::string path;
        bool installed, expected;
    } cases[] = {
        {"some-installed-package-1.0-1.x86_64", true, true},
        {f.dir.path(), true, true},
        {f.sh, true, false},
        {f.rpm, false, true},
        {f.dir / "missing", false, false},
    };
    for (auto& c : cases) EXPECT_EQ(is_check_provide_require(c.path, c.installed), c.expected) << c.path;
    EXPECT_FALSE(check_filetype(f.link(f.so, "l.so"), elf_mime_types()));
    EXPECT_TRUE(check_filetype(f.so, elf_mime_types()));
    EXPECT_TRUE(check_filetype(f.jar, {"application/zip"}));  // "application/java-archive"
    EXPECT_EQ(get_filetype(f.rpm), "application/x-rpm");
}

TEST(Common, SaveAsJsonWritesCompactAscii) {
    TempDir d("ovjson");
    save_as_json(d / "empty.json");
    EXPECT_EQ(tool::read_file(d / "empty.json"), "{}");
    tool::Json result = tool::Json::array(
        {{{"app_path", "/a"}, {"message", "检查通过"}, {"n", 2}, {"ok", true}, {"none", nullptr}}});
    save_as_json(d / "r.json", result);
    // Keys keep their insertion order; sorting would put none before ok. The exact comparison also
    // rules out a trailing newline.
    EXPECT_EQ(tool::read_file(d / "r.json"),
              R"([{"app_path": "/a", "message": "\u68c0\u67e5\u901a\u8fc7", "n": 2, "ok": true, "none": null}])");
    EXPECT_THROW(save_as_json(d / "missing/r.json"), tool::OSError);
}

TEST(Common, AllPackagesLeaveOutThoseOfTheOriginOs) {
    // Empty and null records are skipped. Package a has just a src_os entry and is dropped; the
    // first b has a dest_os entry and the second has no entries, so both stay and the name appears
    // twice.
    tool::Json records = tool::Json::parse(R"([{}, null,
        {"pkg_deps_list": [{"pkg_name": "a", "infos": [{"pkg_type": "src_os"}]},
                           {"pkg_name": "b", "infos": [{"pkg_type": "dest_os"}, {}]},
                           {"pkg_name": "b", "infos": []}]}])");
    EXPECT_EQ(get_all_pkgs(records), (std::vector<std::string>{"b", "b"}));
    EXPECT_TRUE(get_all_pkgs(tool::Json::parse(
                                 R"([{}, {"pkg_deps_list": [{"pkg_name": "a", "infos": [{"pkg_type": "src_os"}]}]}])"))
                    .empty());
    // A record with content but no pkg_deps_list is an error, unlike the empty one above.
    EXPECT_THROW(get_all_pkgs(tool::Json::parse(R"([{"x": 1}])")), tool::KeyError);
}

TEST(Common, PrugeElfPathCutsThreeSeparatorsBelowTheTemporaryDirectory) {
    // The test's temporary directory lies deeper than /tmp; the cut still removes three "/".
    std::string tmp = tool::settings::system_path("/tmp");
    EXPECT_EQ(pruge_elf_path("/opt/app/bin/tool"), "/opt/app/bin/tool");
    std::string below = tmp + "/unpack1/usr/lib64/libz.so.1";
    // If the directory were /tmp, dropping the leading slash would give
    // tmp/unpack1/usr/lib64/libz.so.1, and the two cuts would leave usr/lib64/libz.so.1.
    std::string expected = below.substr(1);
    for (int i = 0; i < 2; ++i) expected = expected.substr(expected.find('/') + 1);
    EXPECT_EQ(pruge_elf_path(below), "./" + expected);
    // The prefix is compared as text, so a sibling whose name merely starts with the directory's
    // name is cut too. For /r/s/tmpdata/x the second and third slashes are at 2 and 4, which
    // leaves ./tmpdata/x.
    EXPECT_EQ(pruge_elf_path(tmp + "data/x"),
              "./" + (tmp + "data/x").substr((tmp + "data/x").find('/', (tmp + "data/x").find('/', 1) + 1) + 1));
}

TEST(Common, ParseRpmName) {
    // The last two hyphens set off version and release, and the last dot starts the architecture:
    // 4.ov1.x86_64 gives release 4.ov1 and arch x86_64. With no dot at all, as in tzdata-2024a-1,
    // the architecture becomes noarch.
    struct Case {
        std::string name;
        std::optional<std::string> parts;  // name|version|release|arch
    } cases[] = {
        {"bash-5.1-2.aarch64.rpm", "bash|5.1|2|aarch64"},
        {"bash-5.1-2.aarch64", "bash|5.1|2|aarch64"},
        {"python3-libs-3.11-4.ov1.x86_64.rpm", "python3-libs|3.11|4.ov1|x86_64"},
        {"tzdata-2024a-1", "tzdata|2024a|1|noarch"},
        {"pkg-1.0-1", std::nullopt},        // a "." in the version, none after the last "-"
        {"a--b-1-2.x86_64", std::nullopt},  // an empty piece in the name
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_rpm_name(c.name);
        if (!c.parts) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["name"].get<std::string>() + "|" + (*got)["version"].get<std::string>() + "|" +
                      (*got)["release"].get<std::string>() + "|" + (*got)["arch"].get<std::string>(),
                  *c.parts);
        EXPECT_EQ(got->begin().key(), "name");
    }
    // A name with a single hyphen throws instead of returning nothing, and the message repeats the
    // name as given.
    testsupport::expect_error<ArgsError>([&] { parse_rpm_name("one-dash.rpm"); }, "无效的rpm包名one-dash.rpm");
}
