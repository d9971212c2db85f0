// The collection's repositories: version order and groups, RPM objects over fixture packages,
// loading of repository directories with their side files, and the walk.
#include "ovdata/repo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "ovdata/const.hpp"
#include "ovdata/log.hpp"
#include "ovdata/opt.hpp"
#include "store_support.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/exception.hpp"

namespace {

using ovdata::compare_version;
using ovdata::Option;
using ovdata::RepoManager;
using ovdata::RpmGroup;
using ovdata::RpmObj;
using ovdata::RpmObjPtr;
using testsupport::TempDir;
using tool::Json;
using Ver = std::optional<std::string>;

// Resolves a file name within the "ovrepo" fixture set. Tests also compare RpmObj::path() with a
// second call, so the same name must give the same text each time.
std::string ovrepo(const std::string& file) { return testsupport::fixture_rpm(file, "ovrepo"); }

// ---- Version order ---------------------------------------------------------------------------------

TEST(CompareVersion, Table) {
    // The pair differs in the last of 23 digits. A 64-bit integer ends at 20 digits and a double
    // keeps about 17, so converting to either could not tell them apart.
    const std::string big = "12345678901234567890123";  // past any fixed-width integer
    const std::string big_less = "12345678901234567890122";
    struct Case {
        const char* what;
        Ver v1, v2;
        int want;
    };
    // Parts are split at "." and compared as numbers when both are digits, else as text: "10a"
    // sorts below "9" because '1' < '9'. Parts equal as numbers but spelled differently stop the
    // comparison with 0, so in "1.01.5" against "1.1.3" the 5 and 3 are not reached. Where one
    // side runs out of parts the longer one wins, even by a zero part, while a trailing "." adds
    // nothing.
    const std::vector<Case> cases = {
        {"longer second part", "1.10", "1.9", 1},
        {"shorter second part", "1.9", "1.10", -1},
        {"equal", "2.28", "2.28", 0},
        {"both absent", std::nullopt, std::nullopt, 0},
        {"both empty", "", "", 0},
        {"empty against one", "", "1", -1},
        {"one against absent", "1", std::nullopt, 1},
        {"extra zero part", "1.0", "1", 1},
        {"extra part", "1.2", "1.2.1", -1},
        {"leading zero ends the comparison", "1.01", "1.1", 0},
        {"leading zero, later parts not compared", "1.01.5", "1.1.3", 0},
        {"release suffix", "5.el8", "5.el8_1", -1},
        {"mixed part by characters", "10a", "9", -1},
        {"mixed part by characters 2", "1a", "10", 1},
        {"case-sensitive", "1.a", "1.B", 1},
        {"empty leading part", ".5", "1.5", -1},
        {"23 digits", big, big_less, 1},
        {"23 digits reversed", big_less, big, -1},
        {"23 digits with leading zeros", "000" + big, big, 0},
        {"trailing separator against none", "1.", "1", 0},
        {"absent against empty", std::nullopt, "", 0},
        {"empty against absent", "", std::nullopt, 0},
        {"non-ASCII by bytes", "1.\xc3\xa9", "1.z", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_version(c.v1, c.v2), c.want) << c.what;
    // The third argument replaces the separator: split at "-", the first difference is 3 against
    // 4, hence -1.
    EXPECT_EQ(compare_version("1-2-3", "1-2-4", "-"), -1);
    EXPECT_EQ(ovdata::_compare_number(3, 2), 1);
    EXPECT_EQ(ovdata::_compare_number(2, 3), -1);
    EXPECT_EQ(ovdata::_compare_number(2, 2), 0);
}

// ---- Groups (over one fixture object re-filed under chosen builds) ------------------------------

/// A stand-in of one package of the source build `key` ("version-release").
RpmObjPtr build(const std::string& key, const std::string& name = "a") {
    // The key is cut at its first dash, so "1.0-2" files the object under source version "1.0" and
    // release "2". A key must hold a dash: without one, find() gives npos, npos + 1 wraps to 0,
    // and the whole key would serve as both version and release.
    const size_t dash = key.find('-');
    return RpmObj::from_fields(name, "1", "1", "a", key.substr(0, dash), key.substr(dash + 1), "/r/" + name + ".rpm");
}

// Checks which build max_version() picks when builds arrive in different orders, including ties
// between keys that differ as text but compare equal.
TEST(RpmGroupCases, MaxVersion) {
    struct Case {
        const char* what;
        std::vector<std::string> keys;  // in adding order
        std::string want;
    };
    // In the row "1.0-9", "1.00-10", "1.0-10", versions 1.0 and 1.00 compare equal, so release 10
    // beats 9 and the maximum moves to "1.00-10"; the last key ties with it and does not take
    // over. In "1-1", "2-1", "1-5" the last key loses to 2-1, though it would win if still
    // measured against the first key.
    const std::vector<Case> cases = {
        {"higher version in the middle", {"1.0-1", "1.2-1", "1.1-1"}, "1.2-1"},
        {"same version, higher release", {"1.0-1", "1.0-2"}, "1.0-2"},
        {"tie keeps the earlier key", {"1.01-1", "1.1-1"}, "1.01-1"},
        {"one key", {"3-1"}, "3-1"},
        {"lower later", {"2.0-1", "1.9-9"}, "2.0-1"},
        {"the reference moves with the maximum", {"1-1", "2-1", "1-5"}, "2-1"},
        {"release compared only on equal versions", {"1.0-9", "1.00-10", "1.0-10"}, "1.00-10"},
        {"long numbers", {"20231231235959123-1", "20231231235959124-1"}, "20231231235959124-1"},
    };
    for (const auto& c : cases) {
        RpmGroup group;
        // Keeps the object made for each key, so the result can be matched by identity below.
        std::map<std::string, RpmObjPtr> by_key;
        for (const auto& k : c.keys) {
            by_key[k] = build(k);
            group.add(by_key[k]);
        }
        const auto& inner = group.max_version();
        ASSERT_EQ(inner.size(), 1u) << c.what;
        EXPECT_EQ(inner.begin()->second.get(), by_key.at(c.want).get()) << c.what;
    }
}

TEST(RpmGroupCases, FilesByBuildAndName) {
    // Two builds of orv-core's source in one group: the packages of the fixture repository are one
    // build; the nosrc ones another source. Objects of one name under one key replace each other.
    RpmGroup group;
    auto core = std::make_shared<RpmObj>(ovrepo("orv-core-1.0-2.ov1.x86_64.rpm"));
    auto extra = std::make_shared<RpmObj>(ovrepo("orv-extra-7.5-2.ov1.x86_64.rpm"));
    // The same file read again gives equal fields but another object, which makes the replacement
    // visible through the pointer.
    auto core_again = std::make_shared<RpmObj>(ovrepo("orv-core-1.0-2.ov1.x86_64.rpm"));
    group.add(core);
    group.add(extra);
    group.add(core_again);
    // One build, although orv-extra has version 7.5 of its own: the key is made from the source
    // package's version and release, 1.0-2.ov1 for all three objects.
    ASSERT_EQ(group.dict().size(), 1u);
    const auto& inner = group.max_version();
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner.begin()->first, "orv-core");  // kept its place
    EXPECT_EQ(inner.at("orv-core").get(), core_again.get());
    EXPECT_EQ(inner.at("orv-extra").get(), extra.get());
    Json form = group.to_json();
    ASSERT_TRUE(form.contains("1.0-2.ov1"));
    // The JSON form nests build key, then package name, then the object's own form.
    EXPECT_EQ(form["1.0-2.ov1"]["orv-extra"], extra->to_json());

    // A group without builds has no maximum to return, so the call throws instead of giving an
    // empty map.
    EXPECT_THROW(RpmGroup().max_version(), tool::IndexError);
}

// ---- RPM objects -----------------------------------------------------------------------------------

TEST(RpmObjFixture, FieldsOfEachKind) {
    struct Case {
        const char* file;
        const char* name;
        const char* version;
        const char* source;
        const char* version_of_source;
        const char* release_of_source;
        bool debug;
    };
    // The rows where the package's own version differs from its source's matter most: orv-extra is
    // 7.5 built from 1.0, orv-nosrc-tools is 0.3 built from 2.1. Taking the source version from
    // the package itself would pass the other rows and fail these.
    const std::vector<Case> cases = {
        {"orv-core-1.0-2.ov1.x86_64.rpm", "orv-core", "1.0", "orv-core", "1.0", "2.ov1", false},
        {"orv-core-debuginfo-1.0-2.ov1.x86_64.rpm", "orv-core-debuginfo", "1.0", "orv-core", "1.0", "2.ov1", true},
        {"orv-core-debugsource-1.0-2.ov1.x86_64.rpm", "orv-core-debugsource", "1.0", "orv-core", "1.0", "2.ov1", true},
        {"orv-core-empty-1.0-2.ov1.x86_64.rpm", "orv-core-empty", "1.0", "orv-core", "1.0", "2.ov1", false},
        // A version of its own: the source build is the source package's.
        {"orv-extra-7.5-2.ov1.x86_64.rpm", "orv-extra", "7.5", "orv-core", "1.0", "2.ov1", false},
        // The version text occurs inside the name: the name stays whole.
        {"lib3-3-1.noarch.rpm", "lib3", "3", "lib3", "3", "1", false},
        {"orv-nosrc-2.1-4.noarch.rpm", "orv-nosrc", "2.1", "orv-nosrc", "2.1", "4", false},
        {"orv-nosrc-tools-0.3-4.noarch.rpm", "orv-nosrc-tools", "0.3", "orv-nosrc", "2.1", "4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        RpmObj o(ovrepo(c.file));
        EXPECT_EQ(o.name(), c.name);
        EXPECT_EQ(o.version(), c.version);
        EXPECT_EQ(o.source(), c.source);
        EXPECT_EQ(o.version_of_source(), c.version_of_source);
        EXPECT_EQ(o.release_of_source(), c.release_of_source);
        EXPECT_EQ(o.is_debug_package(), c.debug);
        EXPECT_EQ(o.path(), ovrepo(c.file));
        // Construction reads the header but opens no reader; info() stays null until open_info()
        // is called.
        EXPECT_NE(o.hdr(), nullptr);
        EXPECT_EQ(o.info(), nullptr);
        // Modes and files run in parallel, one mode per path. The package without files is covered
        // too, with 0 on both sides.
        EXPECT_EQ(o.file_modes().size(), o.file_list().size());
    }
}

TEST(RpmObjFixture, FilesModesAndForms) {
    RpmObj core(ovrepo("orv-core-1.0-2.ov1.x86_64.rpm"));
    EXPECT_EQ(core.file_list(),
              (std::vector<std::string>{"/usr/bin/orvtool", "/usr/lib64/liborv.so.1", "/usr/lib64/liborv.so.1.2",
                                        "/usr/libexec/orv/worker", "/usr/sbin/orvd", "/usr/share/orv",
                                        "/usr/share/orv/liborv.so.txt"}));
    // liborv.so.txt is in the file list but left out here, since ".so" may be followed only by
    // digits and dots.
    EXPECT_EQ(core.so_files(), (std::vector<std::string>{"/usr/lib64/liborv.so.1", "/usr/lib64/liborv.so.1.2"}));
    EXPECT_EQ(core.command_files(),
              (std::vector<std::string>{"/usr/bin/orvtool", "/usr/libexec/orv/worker", "/usr/sbin/orvd"}));
    // Each entry is the full mode in octal with its file type bits, in the order of file_list():
    // 0o120777 is the link liborv.so.1, and 0o40755 the folder /usr/share/orv. The folder's value
    // has one digit fewer because no zero is padded in front.
    EXPECT_EQ(core.file_modes(), (std::vector<std::string>{"0o100755", "0o120777", "0o100644", "0o100755", "0o100750",
                                                           "0o40755", "0o100644"}));
    // The text form carries the modes but not the file list; the JSON form checked below is the
    // other way round.
    EXPECT_EQ(core.str(),
              "{source:orv-core,name:orv-core,version:1.0,release:2.ov1, version_of_source:1.0, "
              "release_of_source:2.ov1, path:" +
                  core.path() +
                  ", modes:['0o100755', '0o120777', '0o100644', '0o100755', '0o100750', '0o40755', '0o100644']}");
    std::vector<std::string> keys;
    const Json form = core.to_json();
    // Collects the keys as the object iterates them, which pins their order as well as their
    // names. An alphabetical order would put file_list first.
    for (const auto& [k, v] : form.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "name", "version", "release", "version_of_source",
                                              "release_of_source", "path", "file_list"}));
    EXPECT_EQ(core.to_json()["file_list"], Json(core.file_list()));

    RpmObj debug(ovrepo("orv-core-debuginfo-1.0-2.ov1.x86_64.rpm"));
    EXPECT_TRUE(debug.command_files().empty());
    EXPECT_TRUE(debug.so_files().empty());  // a .debug file is no shared object

    RpmObj empty(ovrepo("orv-core-empty-1.0-2.ov1.x86_64.rpm"));
    // A package without files yields empty lists, not an error, and the text form closes with an
    // empty pair of brackets.
    EXPECT_TRUE(empty.file_list().empty());
    EXPECT_TRUE(empty.so_files().empty());
    EXPECT_TRUE(empty.command_files().empty());
    EXPECT_TRUE(empty.file_modes().empty());
    EXPECT_TRUE(empty.str().ends_with(", modes:[]}"));
}

// Walks the reader through its states: none, open, opened again, closed, closed again, reopened.
// One reader object is expected to serve throughout.
TEST(RpmObjFixture, ReaderOpensOnDemand) {
    RpmObj o(ovrepo("orv-core-1.0-2.ov1.x86_64.rpm"));
    o.close_info();  // nothing to close
    EXPECT_EQ(o.info(), nullptr);
    o.open_info();
    ovdata::Pkgreader* first = o.info();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->is_loaded());
    // Opening while already open keeps the reader, so a pointer obtained earlier still matches.
    o.open_info();
    EXPECT_EQ(o.info(), first);
    o.close_info();
    // Closing unloads the reader without destroying it. This line and the checks after the
    // reopening rely on `first` staying valid.
    EXPECT_FALSE(first->is_loaded());
    o.close_info();  // once only: a second close of the reader would fail
    o.open_info();
    EXPECT_EQ(o.info(), first);
    EXPECT_TRUE(first->is_loaded());
    // Shows that reopening brings the contents back, not just the loaded flag.
    EXPECT_FALSE(first->file_holders().empty());
}

TEST(RpmObjFixture, UnreadableFiles) {
    TempDir dir("rpmobj");
    testsupport::write_file(dir / "junk.rpm", "not a package");
    // The error type separates a file that can be opened but is no package from one that cannot be
    // opened at all, as on the next line.
    EXPECT_THROW(RpmObj(dir / "junk.rpm"), ovdata::RpmReadError);
    EXPECT_THROW(RpmObj(dir / "missing.rpm"), tool::OSError);
    // A source package names no source package of its own.
    EXPECT_THROW(RpmObj(testsupport::fixture_srpm("lib3-3-1.src.rpm", "ovrepo")), tool::TypeError);
}

// A name may contain dashes, so the text is cut at its last two: "x-y-z-1.0-2" gives release "2",
// then version "1.0", and leaves "x-y-z" as the name.
TEST(SourceRpm, ParsedFromTheRight) {
    struct Case {
        const char* text;
        const char* name;
        const char* version;
        const char* release;
    };
    // The suffix goes first, which leaves "151.el8" as glibc's release. The last row shows that an
    // empty name is accepted as long as both dashes are there.
    const std::vector<Case> cases = {
        {"glibc-2.28-151.el8.src.rpm", "glibc", "2.28", "151.el8"},
        {"perl-5.26.3-400.el8.src.rpm", "perl", "5.26.3", "400.el8"},
        {"lib3-3-1.src.rpm", "lib3", "3", "1"},
        {"x-y-z-1.0-2.nosrc.rpm", "x-y-z", "1.0", "2"},
        {"odd-1-2", "odd", "1", "2"},  // no known suffix: nothing is dropped
        {"-1-2.src.rpm", "", "1", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto nvr = ovdata::parse_source_rpm(c.text);
        EXPECT_EQ(nvr.name, c.name);
        EXPECT_EQ(nvr.version, c.version);
        EXPECT_EQ(nvr.release, c.release);
    }
    // Each of these has fewer than two dashes once the suffix is gone: "-.src.rpm" is reduced to a
    // single "-". The message quotes the text as it was passed in, suffix included.
    for (const char* bad : {"nodash.src.rpm", "one-dash.src.rpm", "", "-.src.rpm"}) {
        testsupport::expect_error<tool::ValueError>([&] { ovdata::parse_source_rpm(bad); },
                                                    std::string("找不到中横线，包名格式错误:") + bad, bad);
    }
}

TEST(FilePatterns, SharedObjectsAndCommands) {
    // After ".so" only digits and dots may follow up to the end, so "libz.so.1." matches while
    // "libfoo.so.1a" does not. A line end is tolerated as the very last character but not in the
    // middle.
    const std::vector<std::pair<const char*, bool>> so = {
        {"/usr/lib64/libz.so", true},
        {"/usr/lib64/libz.so.1.2.11", true},
        {"/usr/lib64/libz.so.1.", true},
        {"/usr/lib64/libz.so.1\n", true},  // "$" also before a final line end
        {"/usr/lib64/libfoo.so.1a", false},
        {"/usr/lib/debug/usr/lib64/libz.so.1.debug", false},
        {"/usr/share/doc/x.so.txt", false},
        {".so", false},  // nothing before ".so"
        {"/lib/a.so\nb", false},
    };
    for (const auto& [path, want] : so) EXPECT_EQ(ovdata::is_so_path(path), want) << path;
    // The folder must be named bin, sbin or libexec in full and be followed by "/": "xbin" fails
    // on the name and "/usr/bin" on the missing slash. Nothing is needed after that slash, so
    // "/usr/lib/bin/" counts.
    const std::vector<std::pair<const char*, bool>> cmd = {
        {"/usr/bin/ls", true},      {"/usr/sbin/ip", true},  {"/usr/libexec/foo/worker", true},
        {"/opt/app/bin/run", true}, {"/usr/bin", false},     {"/usr/xbin/tool", false},
        {"bin/ls", false},  // a "/" must come before bin
        {"/usr/libexec", false},    {"/usr/lib/bin/", true},
    };
    for (const auto& [path, want] : cmd) EXPECT_EQ(ovdata::is_command_path(path), want) << path;
}

// ---- Loading ---------------------------------------------------------------------------------------

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        storetest::collection_log_file();
        storetest::prepare_pool();
        // Options are shared by the whole process. They are cleared before the assignments below,
        // since a later reset would undo them.
        Option::reset();
        Option::thread_pool_size = 4;
        // This folder is only named here, not created, so tests can tell from its existence
        // whether a walk or load has written anything.
        Option::tmp_dir = dir / "tmp/side";
        Option::arch = "x86_64";
    }
    // Clears the options again so that values set by one test do not reach the next.
    void TearDown() override { Option::reset(); }
    /// Copies the fixture `from` of `repo` to `to`.
    void copy(const std::string& from, const std::string& repo, const std::string& to) {
        // Copies the bytes under a name the test chooses, so file name and package inside can
        // disagree. Missing folders on the way are created by the write; the tests make none for
        // it.
        testsupport::write_file(to, testsupport::read_file(testsupport::fixture_rpm(from, repo)));
    }
    // Reads a side file back from the folder SetUp gives as Option::tmp_dir; the two paths must
    // agree.
    std::string side(const std::string& name) { return testsupport::read_file(dir / ("tmp/side/" + name)); }
    TempDir dir{"loader"};
};

TEST_F(LoaderTest, HeaderListsKeysOrderAndSideFiles) {
    // Listed in byte order a, b, c; names rpb, rpa, rpa: keys follow the listing, the sort is stable.
    const std::string src = dir / "src";
    // Names and contents are crossed on purpose: a.rpm holds rpb, while b.rpm and c.rpm hold rpa.
    // Order by file name and order by package name then give different results.
    copy("rpb-2.0-1.ov1.noarch.rpm", "rporigin", src + "/a.rpm");
    copy("rpa-1.0-1.ov1.noarch.rpm", "rporigin", src + "/c.rpm");
    copy("rpa-1.0-1.ov1.noarch.rpm", "rporigin", src + "/b.rpm");
    ::mkdir((src + "/x.rpm").c_str(), 0755);
    // The suffix is matched by case, so "FOO.RPM" is not taken for a package; reading its text as
    // one would fail.
    testsupport::write_file(src + "/FOO.RPM", "passed over");
    testsupport::write_file(src + "/readme", "passed over");
    ASSERT_EQ(::symlink("c.rpm", (src + "/d.rpm").c_str()), 0);  // counts as its target
    ASSERT_EQ(::symlink("x.rpm", (src + "/e.rpm").c_str()), 0);  // a directory after all

    ovdata::PkgKeyGen gen;
    RepoManager m;
    auto [hdrs, paths] = m._make_hdr_list(src, gen);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& h : hdrs) got.emplace_back(tool::ospath::basename(h.rpm_path()), h.at("pkg_key"));
    // Keys are given in listing order, a=1, b=2, c=3, d=4, and the headers are then sorted by
    // package name. The three rpa headers keep 2, 3, 4 among themselves and rpb, key 1, moves to
    // the end.
    EXPECT_EQ(got,
              (std::vector<std::pair<std::string, int64_t>>{{"b.rpm", 2}, {"c.rpm", 3}, {"d.rpm", 4}, {"a.rpm", 1}}));
    // The paths stay in listing order and are not rearranged with the headers.
    EXPECT_EQ(paths, (std::vector<std::string>{src + "/a.rpm", src + "/b.rpm", src + "/c.rpm", src + "/d.rpm"}));

    Option::src_repo = src + "/";  // the join adds no second "/"
    // A folder that does not exist counts as an empty repository, so the load goes on and still
    // writes "[]" for this side.
    Option::dst_repo = dir / "missing";
    RepoManager loaded;
    loaded._load_hdrs();
    EXPECT_EQ(loaded.src_hdrs()->size(), 4u);
    EXPECT_TRUE(loaded.dst_hdrs()->empty());
    // Pins the exact bytes: four-space indent, paths in listing order, and no line end after the
    // closing bracket.
    EXPECT_EQ(side("src-rpms.json"), "[\n    \"" + src + "/a.rpm\",\n    \"" + src + "/b.rpm\",\n    \"" + src +
                                         "/c.rpm\",\n    \"" + src + "/d.rpm\"\n]");
    EXPECT_EQ(side("dst-rpms.json"), "[]");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "tmp/side").c_str(), &st), 0);
    // umask() can only be read by setting it, so the mask is set to 0 and put back at once. The
    // side folder is expected to have mode 0777 less this mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST_F(LoaderTest, EmptyRepositoriesOfEveryKind) {
    ::mkdir((dir / "empty").c_str(), 0755);
    ::mkdir((dir / "other").c_str(), 0755);
    testsupport::write_file(dir / "other/readme.txt", "x");
    // The ways of having no packages: no value, empty text, a missing folder, an empty folder, and
    // a folder holding only other files. All give empty results without an error.
    const std::vector<std::optional<std::string>> repos = {std::nullopt, std::string(), dir / "missing", dir / "empty",
                                                           dir / "other"};
    for (const auto& repo : repos) {
        ovdata::PkgKeyGen gen;
        RepoManager m;
        auto [hdrs, paths] = m._make_hdr_list(repo, gen);
        EXPECT_TRUE(hdrs.empty());
        EXPECT_TRUE(paths.empty());
        ovdata::RepoDict dict;
        m._make_repo_dict(repo, dict);
        EXPECT_TRUE(dict.empty());
    }
    testsupport::write_file(dir / "afile", "x");
    // A path that exists but is no folder is an error, unlike a missing one.
    EXPECT_THROW(ovdata::rpm_entries(dir / "afile"), tool::OSError);
}

TEST_F(LoaderTest, UnreadableRpmFailsWithoutSideFiles) {
    const std::string src = dir / "src";
    copy("rpa-1.0-1.ov1.noarch.rpm", "rporigin", src + "/a.rpm");
    testsupport::write_file(src + "/b.rpm", "not a package");
    copy("rpb-2.0-1.ov1.noarch.rpm", "rporigin", src + "/c.rpm");
    Option::src_repo = src;
    RepoManager m;
    EXPECT_ANY_THROW(m._load_hdrs());
    // The result stays unset, which differs from a loaded but empty list.
    EXPECT_FALSE(m.src_hdrs().has_value());
    EXPECT_FALSE(tool::ospath::exists(dir / "tmp/side/src-rpms.json"));
    // Only the file before the failure took a key, as in a loop over the listing.
    ovdata::PkgKeyGen gen;
    EXPECT_ANY_THROW(m._make_hdr_list(src, gen));
    Json probe = Json::object();
    gen.set_pkg_key(probe);
    // The next free key shows how many were used: a.rpm took 1, b.rpm failed, and c.rpm took none
    // although it is readable.
    EXPECT_EQ(probe["pkg_key"], 2);

    const std::string arch = dir / "arch";
    // Loading package objects selects files by the architecture in the file name, so these copies
    // need ".noarch" and ".x86_64" before ".rpm" to be picked at all.
    copy("rpa-1.0-1.ov1.noarch.rpm", "rporigin", arch + "/a.noarch.rpm");
    testsupport::write_file(arch + "/b.x86_64.rpm", "not a package");
    Option::src_repo = arch;
    // The failure names the file, relative to the repository folder, and the step; its kind is
    // the reader's.
    testsupport::expect_error<ovdata::PackageFileError>(
        [&] { m._load_rpm_infos(); },
        [&](const ovdata::PackageFileError& e) {
            EXPECT_STREQ(
                e.what(),
                "_make_repo_dict failed for package b.x86_64.rpm in RpmObj: error: error reading package header");
            EXPECT_STREQ(e.kind(), "error");
        });
    // As with the headers, a failed load leaves neither a result nor a side file behind.
    EXPECT_FALSE(m.src_repo_dict().has_value());
    EXPECT_FALSE(tool::ospath::exists(dir / "tmp/side/src-rpms-x86_64.json"));
}

TEST_F(LoaderTest, FirstFailureInListingOrderWins) {
    // Headers are read on several workers; the failure raised is the one a loop over the listing
    // meets first, whichever read ends first.
    const std::string src = dir / "src";
    // Counting from 10 gives a10 to a21, all two digits, so byte order matches counting order and
    // all twelve come before the two bad files.
    for (int i = 0; i < 12; ++i)
        copy("rpa-1.0-1.ov1.noarch.rpm", "rporigin", src + "/a" + std::to_string(10 + i) + ".noarch.rpm");
    ASSERT_EQ(::symlink("gone", (src + "/b-dangling.noarch.rpm").c_str()), 0);
    // This file fails as well, but it is listed after the dangling link, so its error must not be
    // the one reported.
    testsupport::write_file(src + "/c-junk.noarch.rpm", "not a package");
    // Which read ends first can change from run to run; repeating the round gives an error that
    // depends on timing more chances to show.
    for (int round = 0; round < 5; ++round) {
        ovdata::PkgKeyGen gen;
        RepoManager m;
        testsupport::expect_error_containing<std::exception>([&] { m._make_hdr_list(src, gen); }, "b-dangling");
        Json probe = Json::object();
        gen.set_pkg_key(probe);
        // The twelve readable files ahead of the link took keys 1 to 12, so the next is 13.
        EXPECT_EQ(probe["pkg_key"], 13);
        ovdata::RepoDict dict;
        testsupport::expect_error<ovdata::PackageFileError>(
            [&] { m._make_repo_dict(src, dict); },
            [&](const ovdata::PackageFileError& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with(
                    "_make_repo_dict failed for package b-dangling.noarch.rpm in RpmObj: FileNotFoundError: "))
                    << e.what();
                EXPECT_STREQ(e.kind(), "FileNotFoundError");
            });
        ASSERT_EQ(dict.size(), 1u);  // the groups filled before the failure, as in a loop
        // The twelve copies are the same package, so they replace one another under one build and
        // one name.
        EXPECT_EQ(dict.at("rpa").max_version().size(), 1u);
    }
}

TEST_F(LoaderTest, SourceMapsArchitectureAndDebugPackages) {
    const std::string bin = dir / "bin", debug = dir / "debug", dst = dir / "dst";
    for (const char* f : {"orv-core-1.0-2.ov1.x86_64.rpm", "orv-extra-7.5-2.ov1.x86_64.rpm", "lib3-3-1.noarch.rpm"})
        copy(f, "ovrepo", bin + "/" + f);
    // The package inside is the x86_64 one and only the file name says i686, so leaving it out
    // depends on the name alone.
    copy("orv-core-1.0-2.ov1.x86_64.rpm", "ovrepo", bin + "/orv-core-1.0-2.ov1.i686.rpm");  // other arch
    testsupport::write_file(bin + "/orv-core-1.0-2.ov1.src.rpm", "not read");               // no architecture
    copy("orv-core-debuginfo-1.0-2.ov1.x86_64.rpm", "ovrepo", debug + "/orv-core-debuginfo-1.0-2.ov1.x86_64.rpm");
    copy("orv-nosrc-tools-0.3-4.noarch.rpm", "ovrepo", debug + "/orv-nosrc-tools-0.3-4.noarch.rpm");
    copy("lib3-3-1.noarch.rpm", "ovrepo", dst + "/lib3-3-1.noarch.rpm");
    Option::src_repo = bin;
    Option::src_debug_repo = debug;
    Option::dst_repo = dst;

    RepoManager m;
    m._load_rpm_infos();
    const auto& src = *m.src_repo_dict();
    std::vector<std::string> sources;
    for (const auto& [s, g] : src) sources.push_back(s);
    // Byte order of the binary repository first (lib3 < orv-core), then the debug repository's.
    EXPECT_EQ(sources, (std::vector<std::string>{"lib3", "orv-core", "orv-nosrc"}));
    const auto& core = src.at("orv-core").max_version();
    std::vector<std::string> names;
    for (const auto& [n, o] : core) names.push_back(n);
    // Packages keep the order in which they were added, with the debug repository after the binary
    // one. Sorted by bytes, orv-core-debuginfo would come before orv-extra.
    EXPECT_EQ(names, (std::vector<std::string>{"orv-core", "orv-extra", "orv-core-debuginfo"}));
    // Packages from both repositories join in one build, since they share the source version and
    // release 1.0-2.ov1.
    EXPECT_EQ(src.at("orv-core").dict().size(), 1u);

    const std::string text = side("src-rpms-x86_64.json");
    // Rebuilds the expected document from the loaded groups, keyed by source name, so file and
    // memory are checked against each other.
    EXPECT_EQ(tool::json_loads(text), [&] {
        Json want = Json::object();
        for (const auto& [s, g] : src) want[s] = g.to_json();
        return want;
    }());
    EXPECT_TRUE(text.starts_with("{\n    \"lib3\": {\n        \"3-1\": {\n            \"lib3\": {\n"));
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(tool::json_loads(side("dst-rpms-x86_64.json")).size(), 1u);
    // The side file is plain ASCII, with no byte of 0x80 or above.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

    // Without an architecture there is nothing to select files by, so loading throws instead of
    // taking every package.
    Option::arch.reset();
    RepoManager no_arch;
    EXPECT_THROW(no_arch._load_rpm_infos(), tool::TypeError);
}

// ---- The walk --------------------------------------------------------------------------------------

class TravelTest : public LoaderTest {
protected:
    /// Builds of rpa/rpb/rpc (source side) and rpa/rpb/rpd (target side) as their own sources.
    void two_sides() {
        // Leaves rpa and rpb as the sources found on both sides, with rpc on the source side
        // alone. Target names are taken from the fixture folder, so their versions are not
        // repeated here.
        for (const char* f : {"rpa-1.0-1.ov1.noarch.rpm", "rpb-2.0-1.ov1.noarch.rpm", "rpc-1.0-1.ov1.noarch.rpm"})
            copy(f, "rporigin", dir / ("src/" + std::string(f)));
        for (const auto& f : testsupport::fixture_rpms("rptarget"))
            copy(tool::ospath::basename(f), "rptarget", dir / ("dst/" + tool::ospath::basename(f)));
        Option::src_repo = dir / "src";
        Option::dst_repo = dir / "dst";
    }
    // Work items run on several pool threads, so a callback must hold this lock while it appends
    // to `calls`.
    std::mutex mu;
    std::vector<std::string> calls;
};

TEST_F(TravelTest, AbiOneItemPerSharedUnskippedSource) {
    two_sides();
    // Of the shared sources rpa and rpb, just rpb is skipped: "rpa " with its trailing space and
    // "RPA" in capitals do not equal "rpa".
    Option::skip_src_rpms = {"rpb", "rpa ", "RPA"};  // only whole-text equality skips
    storetest::LogTap tap;
    RepoManager m;
    // The text returned by a work item is what the walk logs for it; the check on the tap below
    // relies on that.
    m.travel("abi", ovdata::AbiWork([&](const std::string& source, const ovdata::RpmMap& s, const ovdata::RpmMap& d) {
                 std::lock_guard lk(mu);
                 calls.push_back(source + ":" + s.begin()->second->path() + ":" + d.begin()->second->path());
                 return "done " + source;
             }));
    std::string dst_rpa;
    for (const auto& f : testsupport::fixture_rpms("rptarget"))
        if (tool::ospath::basename(f).starts_with("rpa-")) dst_rpa = dir / ("dst/" + tool::ospath::basename(f));
    EXPECT_EQ(calls, (std::vector<std::string>{"rpa:" + (dir / "src/rpa-1.0-1.ov1.noarch.rpm") + ":" + dst_rpa}));
    EXPECT_EQ(tap.messages(), (std::vector<std::string>{"done rpa"}));
}

TEST_F(TravelTest, AbiLinesAndFirstFailureKeepTheOrderOfTheSources) {
    // rpa and rpb are shared. rpb's item ends first (rpa's waits for it, on a lane of its own):
    // the lines still come in source order, as a loop over the sources logs them.
    two_sides();
    std::promise<void> rpb_ended;
    std::shared_future<void> rpb_done = rpb_ended.get_future().share();
    {
        // The inner block ends this tap before the failing half sets up its own, so the lines
        // checked there belong to that walk alone.
        storetest::LogTap tap;
        RepoManager m;
        m.travel("abi", ovdata::AbiWork([&](const std::string& source, const ovdata::RpmMap&, const ovdata::RpmMap&) {
                     if (source == "rpa") {
                         // rpa's item blocks until rpb's has ended, which needs at least two
                         // threads at work. The time limit turns a walk that runs items one by one
                         // into a failed check instead of a hang.
                         EXPECT_EQ(rpb_done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
                     } else {
                         // A promise can be set once, so this branch relies on rpb being the only
                         // other shared source; the second half needs a promise of its own for the
                         // same reason.
                         rpb_ended.set_value();
                     }
                     return "done " + source;
                 }));
        EXPECT_EQ(tap.messages(), (std::vector<std::string>{"done rpa", "done rpb"}));
    }
    // Both fail, rpb first: the walk fails with rpa's error, and nothing of either is logged.
    std::promise<void> rpb_failed;
    std::shared_future<void> rpb_fail = rpb_failed.get_future().share();
    storetest::LogTap tap;
    RepoManager m;
    try {
        // The return type is written out because the body only throws; it would otherwise be
        // deduced as void, which does not fit work that returns text.
        m.travel("abi", ovdata::AbiWork([&](const std::string& source, const ovdata::RpmMap&,
                                            const ovdata::RpmMap&) -> std::string {
                     if (source == "rpa") {
                         EXPECT_EQ(rpb_fail.wait_for(std::chrono::seconds(60)), std::future_status::ready);
                         throw tool::ValueError("rpa broke");
                     }
                     rpb_failed.set_value();
                     throw tool::ValueError("rpb broke");
                 }));
        // Reached only if travel() returns normally; without it a walk that swallowed the error
        // would pass.
        FAIL() << "the walk did not fail";
    } catch (const tool::ValueError& e) {
        EXPECT_STREQ(e.what(), "rpa broke");
    }
    EXPECT_TRUE(tap.messages().empty());
}

TEST_F(TravelTest, AbiNewestBuildsAndDebugOnlyTarget) {
    // Source side: orv-core's build; target side: only its debug package, from the debug repository.
    for (const char* f : {"orv-core-1.0-2.ov1.x86_64.rpm", "orv-extra-7.5-2.ov1.x86_64.rpm"})
        copy(f, "ovrepo", dir / ("src/" + std::string(f)));
    copy("orv-core-debuginfo-1.0-2.ov1.x86_64.rpm", "ovrepo", dir / "dstdebug/orv-core-debuginfo-1.0-2.ov1.x86_64.rpm");
    Option::src_repo = dir / "src";
    // No plain target repository is set, so the target side consists of the debug repository
    // alone.
    Option::dst_debug_repo = dir / "dstdebug";
    RepoManager m;
    m.travel("abi", ovdata::AbiWork([&](const std::string& source, const ovdata::RpmMap& s, const ovdata::RpmMap& d) {
                 std::string text = source + ":";
                 for (const auto& [n, o] : s) text += " " + n;
                 text += " /";
                 for (const auto& [n, o] : d) text += " " + n + (o->is_debug_package() ? "(debug)" : "");
                 std::lock_guard lk(mu);
                 calls.push_back(text);
                 return text;
             }));
    // The two sides meet through the source name: the debuginfo package names orv-core as its
    // source, which is enough to make orv-core shared. Each map holds all packages of the chosen
    // build, in adding order.
    EXPECT_EQ(calls, (std::vector<std::string>{"orv-core: orv-core orv-extra / orv-core-debuginfo(debug)"}));
}

TEST_F(TravelTest, RepodataItemsPerHeaderSourceFirst) {
    two_sides();
    storetest::LogTap tap;
    RepoManager m;
    m.travel("repodata", ovdata::RepoWork([&](const ovdata::CompactHdr& hdr, int role) {
                 std::lock_guard lk(mu);
                 // The role tells the sides apart, 1 for source and 2 for target. Without it, rpa
                 // from both sides would look the same.
                 calls.push_back(std::to_string(role) + ":" + hdr.at("name").get<std::string>());
                 return "done " + std::to_string(role) + ":" + hdr.at("name").get<std::string>();
             }));
    // Items may finish in any order, so the calls are compared without order; a multiset still
    // notices an item that was run twice or left out.
    std::multiset<std::string> got(calls.begin(), calls.end());
    std::multiset<std::string> want = {"1:rpa", "1:rpb", "1:rpc"};
    for (const auto& f : testsupport::fixture_rpms("rptarget"))
        want.insert("2:" + ovdata::get_hdr(f)["name"].get<std::string>());
    EXPECT_EQ(got, want);
    const auto lines = tap.lines();
    ASSERT_EQ(lines.size(), calls.size());
    for (const auto& [level, msg] : lines) {
        EXPECT_EQ(level, "INFO");
        EXPECT_TRUE(msg.starts_with("done "));
    }
    // Headers are handed on in name order per side, the source side first.
    std::vector<std::string> submitted;
    // The order is read from the header list because `calls` records when the threads got there,
    // not when items were handed out.
    for (const auto& h : *m.src_hdrs()) submitted.push_back(h.at("name").get<std::string>());
    EXPECT_EQ(submitted, (std::vector<std::string>{"rpa", "rpb", "rpc"}));
}

TEST_F(TravelTest, OtherTaskValuesDoNothing) {
    two_sides();
    storetest::LogTap tap;
    RepoManager m;
    // The task must match as a whole: other case, a trailing space, "all" and empty text select
    // nothing.
    for (const char* task : {"all", "ABI", "repodata ", ""}) {
        // Throwing makes any unexpected call of the work visible.
        m.travel(task, ovdata::RepoWork([](const ovdata::CompactHdr&, int) -> std::string {
                     throw std::logic_error("called");
                 }));
    }
    EXPECT_FALSE(m.src_hdrs().has_value());
    EXPECT_FALSE(m.src_repo_dict().has_value());
    // Nothing is loaded for an unknown task, so even the side folder is not created.
    EXPECT_FALSE(tool::ospath::exists(dir / "tmp/side"));
    EXPECT_TRUE(tap.lines().empty());
}

TEST_F(TravelTest, EmptyRepositoriesStillWriteSideFiles) {
    Option::src_repo = dir / "none";
    storetest::LogTap tap;
    RepoManager m;
    // The work is of the kind for "abi" although the task is "repodata". With no headers on either
    // side no item is handed out, so the difference does not come into play.
    m.travel("repodata", ovdata::AbiWork([](const std::string&, const ovdata::RpmMap&, const ovdata::RpmMap&) {
                 return std::string("never");
             }));
    EXPECT_EQ(side("src-rpms.json"), "[]");
    EXPECT_TRUE(tap.lines().empty());
}

TEST_F(TravelTest, FailingWorkItemFailsTheWalk) {
    two_sides();
    RepoManager m;
    // The error is thrown inside a work item and must reach the caller of travel() with its type
    // intact.
    EXPECT_THROW(m.travel("repodata", ovdata::RepoWork([](const ovdata::CompactHdr&, int) -> std::string {
                              throw tool::ValueError("bad");
                          })),
                 tool::ValueError);
}

}  // namespace
