// Comps groups, debug repositories and packages, local ISO trees and the availability probes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.hpp"
#include "mirrorcompare/mirrorfetch.hpp"
#include "mirrorfetch_support.hpp"
#include "support/fifounblock.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/formats/digest.hpp"
#include "tool/net/http.hpp"

using mirrorcompare::RepoDataManager;
using namespace fetchtest;

namespace {

// Seven groups that become five entries: the one without a name is dropped, and the two named Twin
// share one entry. The others cover translated names and descriptions, a package asked for twice,
// a request without a type, missing or empty fields and an empty package name.
const char* const kComps = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE comps PUBLIC "-//Red Hat, Inc.//DTD Comps info//EN" "comps.dtd">
<comps>
  <group>
    <id>core</id>
    <name>Core</name>
    <name xml:lang="de">Kern</name>
    <description>Smallest set</description>
    <description xml:lang="de">Kleinste Menge</description>
    <default>true</default>
    <uservisible>false</uservisible>
    <packagelist>
      <packagereq type="mandatory">fixture-hello</packagereq>
      <packagereq type="optional">fixture-noarch</packagereq>
      <packagereq type="default">fixture-hello</packagereq>
      <packagereq>bare</packagereq>
    </packagelist>
  </group>
  <group>
    <id>nodesc</id>
    <name>No description</name>
    <default>false</default>
    <uservisible>true</uservisible>
  </group>
  <group>
    <id>emptydesc</id>
    <name>Empty description</name>
    <description></description>
    <default>false</default>
    <uservisible>true</uservisible>
  </group>
  <group>
    <id>nodefault</id>
    <name>No default</name>
    <uservisible>true</uservisible>
    <packagelist><packagereq type="mandatory"></packagereq><packagereq type="mandatory">kept</packagereq></packagelist>
  </group>
  <group>
    <id>noname</id>
    <default>false</default>
  </group>
  <group>
    <id>first-twin</id>
    <name>Twin</name>
    <default>false</default>
    <uservisible>true</uservisible>
  </group>
  <group>
    <id>second-twin</id>
    <name>Twin</name>
    <default>true</default>
    <uservisible>true</uservisible>
  </group>
</comps>
)";

}  // namespace

TEST(MirrorFetch, CompsGroups) {
    TempDir src;
    write_file(src / "comps.xml", kComps);
    // The false leaves the debug repository out, so the databases and the comps file are all that
    // is served.
    Served repo({"-g", src / "comps.xml"}, false);
    TempDir work;
    LogCapture log;
    RepoDataManager m(repo.url(), "x86_64", work.path());
    // Groups are keyed by name, not by id, and come in the order of the document; Twin shows up
    // once.
    EXPECT_EQ(keys(m.comps_groups),
              (std::vector<std::string>{"Core", "No description", "Empty description", "No default", "Twin"}));
    const auto& core = m.comps_groups.at("Core");
    EXPECT_EQ(core.id, "core");
    // The entries with an xml:lang are passed over. If they were taken, the German text, which
    // comes later, would replace this one.
    EXPECT_EQ(core.description, "Smallest set");
    EXPECT_EQ(core.default_, "true");
    EXPECT_EQ(core.uservisible, "false");
    // fixture-hello is requested first as mandatory and again as default: it keeps its first place
    // in the order but takes the type of the second request.
    EXPECT_EQ(keys(core.package_dict), (std::vector<std::string>{"fixture-hello", "fixture-noarch", "bare"}));
    EXPECT_EQ(core.package_dict.at("fixture-hello").type, "default") << "the later request";
    EXPECT_EQ(core.package_dict.at("bare").type, "");
    EXPECT_EQ(m.comps_groups.at("No description").description, "");
    EXPECT_EQ(m.comps_groups.at("Empty description").description, "");
    // A missing default element reads as empty text, not as "false", so the two cases stay
    // distinguishable.
    EXPECT_EQ(m.comps_groups.at("No default").default_, "");
    // The request with the empty name is dropped on its own; its neighbour in the same list stays.
    EXPECT_EQ(keys(m.comps_groups.at("No default").package_dict), std::vector<std::string>{"kept"});
    // The later group of the same name replaces the earlier one whole, id included.
    EXPECT_EQ(m.comps_groups.at("Twin").id, "second-twin");
    // With no name to show, the log line identifies the skipped group by its id.
    EXPECT_TRUE(log.has("ERROR comps group without name skipped, id: 'noname'"));
    EXPECT_TRUE(log.has("ERROR packagereq without package name skipped in comps group 'No default'"));
    EXPECT_EQ(m.connections.size(), 3u);

    // Answered 404: the manager is built all the same, without groups.
    const std::string comps_name = tool::ospath::basename(m.mirrormetas.at("group").location);
    // The exact path is answered in place of the file in the served folder. The name has to come
    // from the first manager's index entry, so this can only be set up after that manager is
    // built.
    repo.server.on("/r/x86_64/repodata/" + comps_name, HttpReply{404, {}, "gone"});
    LogCapture log404;
    TempDir work2;
    RepoDataManager without(repo.url(), "x86_64", work2.path());
    EXPECT_TRUE(without.comps_groups.empty());
    EXPECT_EQ(without.connections.size(), 3u);
    EXPECT_TRUE(log404.has("ERROR read comps error, Abnormal exit, error_code: 1012, error_msg: network error: " +
                           repo.url() + "/x86_64/repodata/" + comps_name));
}

// The comps file is checked against the index as the databases are: another body of its size
// fails its digest, a longer one its size, each with the error a database gets.
TEST(MirrorFetch, CompsCheckedAgainstTheIndex) {
    TempDir src;
    write_file(src / "comps.xml", kComps);
    Served repo({"-g", src / "comps.xml"}, false);
    TempDir work;
    RepoDataManager m(repo.url(), "x86_64", work.path());
    const auto& entry = m.mirrormetas.at("group");
    // The cases below rest on the index giving a digest for the comps file; without one there
    // would be nothing for the changed body to fail against.
    ASSERT_TRUE(entry.digest);
    const std::string url = repo.url() + "/x86_64/repodata/" + tool::ospath::basename(entry.location);
    std::string other = kComps;
    // One letter changes case and the length stays the same, so the size check passes and only the
    // digest can tell the two bodies apart.
    other[other.find("Smallest")] = 's';
    // The digest type is taken from the index entry, since the expected message must name the same
    // type and give the received digest in it.
    tool::Hasher h(entry.digest->type);
    h.update(other);
    const std::string got = h.hex_digest();
    const struct {
        const char* name;
        // The text to look for in the log: the whole line with both digests for the first case,
        // just the part about the size for the second, whose body is still well-formed XML with a
        // comment after the root.
        std::string body, logged;
    } cases[] = {
        {"other bytes", other,
         "ERROR read comps error, Abnormal exit, error_code: 1012, error_msg: download file error: " + url +
             ": checksum mismatch: " + entry.digest->type + " " + tool::ascii_lower(entry.digest->value) +
             " expected, " + got + " received"},
        {"longer", std::string(kComps) + "<!-- more -->", "larger than the " + entry.size + " bytes expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        repo.server.on("/r/x86_64/repodata/" + tool::ospath::basename(entry.location), HttpReply{200, {}, c.body});
        LogCapture log;
        TempDir w;
        RepoDataManager checked(repo.url(), "x86_64", w.path());
        EXPECT_TRUE(checked.comps_groups.empty());
        // A refused comps file costs only the groups; the three databases are opened regardless.
        EXPECT_EQ(checked.connections.size(), 3u);
        // The error is logged exactly once. On a mismatch the last log line is shown, or empty
        // text if nothing was logged.
        EXPECT_EQ(log.matching(c.logged).size(), 1u) << tool::py_repr(log.lines().empty() ? "" : log.lines().back());
    }
}

TEST(MirrorFetch, DebugRepository) {
    Served repo;
    TempDir work;
    RepoDataManager m(repo.url(), "x86_64", work.path());
    // With no debug address passed in, it is derived from the repository's address and
    // architecture.
    EXPECT_EQ(m.debug_repo_arch_url, repo.url() + "/x86_64/debug");
    EXPECT_EQ(keys(m.debug_mirrormetas), std::vector<std::string>{"primary_db"});
    EXPECT_EQ(count_requests(repo.server, "/debug/repodata/"), 2u) << "the index and the primary database only";
    // One of the two requests counted above was for the primary database, fetched a single time,
    // which leaves one for the index.
    EXPECT_EQ(count_requests(repo.server, "/debug/repodata/" +
                                              tool::ospath::basename(m.debug_mirrormetas.at("primary_db").location)),
              1u);

    auto pkg = m.query_symbolpkg_by_src_name(kHelloSrpm);
    ASSERT_TRUE(pkg);
    EXPECT_EQ(pkg->uri(), repo.url() + "/x86_64/debug/Packages/" + kHelloDebug);
    // One debug package for the source: every binary package gets it, as above, alone.
    for (const char* name : {"fixture-hello", "fixture-other"}) {
        auto own = m.query_symbolpkg_for_binary(name, kHelloSrpm);
        ASSERT_TRUE(own) << name;
        EXPECT_EQ(own->uri(), pkg->uri()) << name;
        EXPECT_TRUE(own->companions.empty()) << name;
    }
    // The name must be compared as plain text: pasted into the SQL, its OR '1'='1' would match
    // every row and return a package. The second name shows that letter case counts, the third is
    // simply unknown.
    for (const std::string& name : {std::string("fixture-hello-0.9-1.ov1.src.rpm' OR '1'='1"),
                                    std::string("FIXTURE-HELLO-0.9-1.ov1.src.rpm"), std::string("nothing.src.rpm")})
        EXPECT_FALSE(m.query_symbolpkg_by_src_name(name)) << name;
    m.clean();

    // No debug repository at the default place: built, nothing to query.
    Served plain({}, false);
    TempDir work2;
    LogCapture log;
    RepoDataManager without(plain.url(), "x86_64", work2.path());
    // The place looked at is logged even when no debug repository is found there.
    EXPECT_TRUE(log.has("INFO debug repo md url: " + plain.url() + "/x86_64/debug/repodata/repomd.xml"));
    EXPECT_TRUE(without.debug_connections.empty());
    EXPECT_FALSE(without.query_symbolpkg_by_src_name(kHelloSrpm));

    // A debug host that refuses connections fails the construction.
    TempDir work3;
    // Nothing listens on this port, so there is no HTTP answer at all. That differs from the case
    // above, where the host answers but has no debug index and the manager is built without debug
    // data.
    std::string refused = "http://127.0.0.1:" + std::to_string(HttpServer::unused_port()) + "/debug";
    EXPECT_THROW(RepoDataManager(plain.url(), "x86_64", work3.path(), false, refused), tool::http::TransferError);
}

// Debug packages split per binary package: each binary package gets its own, else the source's,
// else the first; the source's other debug packages follow as companions, the source's first.
TEST(MirrorFetch, DebugPackageOfASplitBuild) {
    HttpServer server;
    server.on_folder("/r/", testsupport::served_repo("splitorigin"));
    TempDir work;
    RepoDataManager m(server.url("/r"), "x86_64", work.path());
    const std::string packages = server.url("/r") + "/x86_64/debug/Packages/";
    const std::string split = "splitdbg-1.0-1.ov1.src.rpm", odd = "splitodd-1.0-1.ov1.src.rpm";
    // All packages of this fixture used here share version, release and architecture, so the name
    // alone gives the file.
    auto file = [](const std::string& name) { return name + "-1.0-1.ov1.x86_64.rpm"; };
    // Which of splitodd's two debug packages comes first is the database's choice.
    auto first = m.query_symbolpkg_by_src_name(odd);
    ASSERT_TRUE(first);
    // The expected order for splitodd is taken from the answer itself: if the libs package comes
    // first, the util package must be the companion, and the other way round.
    const std::string odd_first = tool::ospath::basename(first->uri());
    const std::string odd_second = odd_first == file("splitodd-libs-debuginfo") ? file("splitodd-util-debuginfo")
                                                                                : file("splitodd-libs-debuginfo");
    // Each row asks for the debug package of binary `name` built from `srpm`. For example,
    // splitdbg-tools has no debug package of its own and falls back to splitdbg-debuginfo, while
    // splitodd has neither and gets whichever row is first. An empty `chosen` means no package is
    // found at all.
    const struct {
        const char* what;
        std::string name, srpm;
        std::optional<std::string> chosen;
        std::vector<std::string> companions;
    } cases[] = {
        {"its own", "splitdbg-extra", split, file("splitdbg-extra-debuginfo"), {file("splitdbg-debuginfo")}},
        {"its own, the source's too",
         "splitdbg",
         split,
         file("splitdbg-debuginfo"),
         {file("splitdbg-extra-debuginfo")}},
        {"the source's", "splitdbg-tools", split, file("splitdbg-debuginfo"), {file("splitdbg-extra-debuginfo")}},
        {"the first", "splitodd", odd, odd_first, {odd_second}},
        // clang-format off
        {"its own, no source's", "splitodd-util", odd, file("splitodd-util-debuginfo"), {file("splitodd-libs-debuginfo")}},
        {"another source's name", "splitodd-libs", split, file("splitdbg-debuginfo"), {file("splitdbg-extra-debuginfo")}},
        // clang-format on
        {"an unknown source", "splitdbg", "splitdbg-9-1.src.rpm", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = m.query_symbolpkg_for_binary(c.name, c.srpm);
        // Stops here if one side is empty and the other is not, so that neither is dereferenced
        // empty below.
        ASSERT_EQ(bool(d), bool(c.chosen));
        if (!d) continue;
        EXPECT_EQ(d->uri(), packages + *c.chosen);
        // Companions are cut down to file names for comparison; a URL outside the debug package
        // folder is kept whole and so fails visibly.
        std::vector<std::string> companions;
        for (const auto& u : d->companions)
            companions.push_back(tool::starts_with(u, packages) ? u.substr(packages.size()) : u);
        // The order is part of the comparison: the package named after the source has to lead the
        // companions.
        EXPECT_EQ(companions, c.companions);
        // Each package carries the checksum of its bytes from the primary data.
        auto sha256 = [&](const std::string& url) {
            // The expected digest is computed from the package file on disk, independently of what
            // the repository's primary data says.
            tool::Hasher h("sha256");
            h.update(testsupport::read_file(testsupport::served_repo("splitorigin") + "/x86_64/debug/Packages/" +
                                            tool::ospath::basename(url)));
            return h.hex_digest();
        };
        ASSERT_TRUE(d->checksum);
        EXPECT_EQ(d->checksum->type, "sha256");
        EXPECT_EQ(d->checksum->value, sha256(d->uri()));
        // Equal sizes together with the lookup of each companion below mean one checksum per
        // companion and none left over.
        ASSERT_EQ(d->companion_checksums.size(), d->companions.size());
        for (const auto& u : d->companions) EXPECT_EQ(d->companion_checksums.at(u).value, sha256(u)) << u;
    }
    // The package of a source's first row as well.
    auto first_row = m.query_symbolpkg_by_src_name(split);
    ASSERT_TRUE(first_row && first_row->checksum);
    EXPECT_EQ(first_row->checksum->type, "sha256");
    m.clean();
}

TEST(MirrorFetch, IsoModeReadsLocallyAndKeepsTheRepositoryIntact) {
    TempDir src;
    write_file(src / "comps.xml", kComps);
    TempDir root;
    make_repo(root.path(), {"-g", src / "comps.xml"});
    const std::string arch = root / "x86_64";
    const std::string repodata = arch + "/repodata";
    // The contents of the folder before any manager runs, held in memory to compare with
    // afterwards.
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& name : listing(repodata)) before.emplace_back(name, testsupport::read_file(repodata + "/" + name));

    // Serves nothing and is only there to be given as the debug address: local mode must not send
    // it a single request.
    HttpServer never;
    {
        // The path already ends in the architecture, so the architecture argument has no effect
        // here. The work folder is the repository's own repodata, the hardest case for leaving it
        // intact, because whatever the manager writes or cleans up lies among the original files.
        RepoDataManager m(arch, "ignored", repodata, true, never.url("/debug/"));
        EXPECT_EQ(m.connections.size(), 3u);
        EXPECT_EQ(m.comps_groups.size(), 5u);
        EXPECT_TRUE(m.debug_connections.empty());
        EXPECT_FALSE(m.query_symbolpkg_by_src_name(kHelloSrpm));
        EXPECT_TRUE(never.requests().empty());
        // A local file is reported with the status an HTTP server would give, so callers can treat
        // both sources alike.
        EXPECT_EQ(m.read_content(repodata + "/repomd.xml").first, 200);
        EXPECT_EQ(m.connections.at("primary_db")->query("SELECT count(*) FROM packages")[0][0], "2");
        m.clean();
    }
    // Checked in both directions after clean(): every original file still has its bytes, and
    // below, nothing new remains except lock files.
    for (const auto& [name, content] : before) {
        ASSERT_TRUE(fs::exists(repodata + "/" + name)) << name;
        EXPECT_EQ(testsupport::read_file(repodata + "/" + name), content) << name;
    }
    for (const auto& name : listing(repodata))
        EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.first == name; }) ||
                    tool::ends_with(name, ".lock"))
            << name;

    // A relative directory works the same.
    {
        TempDir work;
        RepoDataManager rel(tool::ospath::relpath(arch, fs::current_path().string()), "x86_64", work.path(), true);
        EXPECT_EQ(rel.connections.size(), 3u);
    }

    // A missing comps file is logged like any other comps error.
    TempDir work;
    // The index still lists the comps file, so the failure comes from opening it. This changes the
    // tree and therefore has to follow the comparisons above.
    fs::remove(repodata + "/" + repodata_file(repodata, "comps.xml"));
    LogCapture log;
    RepoDataManager m(arch, "x86_64", work.path(), true);
    EXPECT_TRUE(m.comps_groups.empty());
    bool logged = false;
    for (const auto& l : log.lines()) logged = logged || tool::starts_with(l, "ERROR read comps error, [Errno 2] ");
    EXPECT_TRUE(logged);
}

// A local repository another user keeps changing: its files are read below the folder given or
// the reading fails naming them. A folder inside exchanged for a link to a tree elsewhere never
// redirects the reading, and a FIFO there never holds it.
TEST(MirrorFetch, IsoModeReadsOnlyBelowTheRepositoryFolder) {
    TempDir root, elsewhere;
    make_repo(root.path(), {}, false);
    // The link lives beside repodata in the same folder, so the two names can be exchanged by a
    // rename.
    const std::string arch = root / "x86_64", repodata = arch + "/repodata", swap = arch + "/swap";
    // Elsewhere: the same names, each a FIFO.
    std::vector<std::string> fifos;
    for (const auto& name : listing(repodata)) {
        fifos.push_back(elsewhere / name);
        // With the same names present elsewhere, a reader that followed the link would not fail on
        // a missing file but would open a FIFO, which blocks until a writer appears.
        ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0644), 0);
    }
    testsupport::FifoUnblocker unblock(fifos);
    // Building the manager must fail with exactly this errno, and the error must name a path below
    // repodata as it was given, not the place a link leads to.
    auto expect_refused = [&](int err) {
        TempDir work;
        try {
            RepoDataManager m(arch, "x86_64", work.path(), true);
            ADD_FAILURE() << "read through " << repodata;
        } catch (const tool::OSError& e) {
            EXPECT_EQ(e.err, err) << e.what();
            EXPECT_TRUE(e.path && tool::starts_with(*e.path, repodata + "/")) << e.what();
        }
    };
    {
        SCOPED_TRACE("the primary database is a FIFO");
        const std::string primary = repodata + "/" + repodata_file(repodata, "-primary.sqlite.bz2");
        // The real database is set aside under another name and put back at the end of the block,
        // as the later steps need the tree whole.
        fs::rename(primary, primary + ".real");
        ASSERT_EQ(::mkfifo(primary.c_str(), 0644), 0);
        testsupport::FifoUnblocker unblock_primary({primary});
        // EINVAL: the name is found inside the tree, but it is not a regular file.
        expect_refused(EINVAL);
        fs::remove(primary);
        fs::rename(primary + ".real", primary);
    }
    fs::create_directory_symlink(elsewhere.path(), swap);
    {
        SCOPED_TRACE("repodata is a link leading out of the repository");
        // The exchange is atomic, so both names exist at every moment. The same call repeated
        // undoes it, which is how the folder is restored after the check.
        ASSERT_EQ(::renameat2(AT_FDCWD, repodata.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
        expect_refused(EXDEV);
        ASSERT_EQ(::renameat2(AT_FDCWD, repodata.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
    }
    std::atomic<bool> done{false};
    // Keeps exchanging folder and link for as long as the loop below runs, so a reading can meet
    // the change between any two of its steps. It uses this test's local variables by reference
    // and has to be joined before they go.
    std::thread swapper([&] {
        while (!done) ::renameat2(AT_FDCWD, repodata.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    // How the rounds divide depends on timing, so neither count is checked alone, only their sum.
    int read = 0, refused = 0;
    for (int i = 0; i < 100; ++i) {
        TempDir work;
        try {
            RepoDataManager m(arch, "x86_64", work.path(), true);
            // A reading that gets through must have the real database with its two packages.
            EXPECT_EQ(m.connections.at("primary_db")->query("SELECT count(*) FROM packages")[0][0], "2");
            m.clean();
            ++read;
        } catch (const tool::OSError& e) {
            // Out of the tree (EXDEV), or the folder met as a link in the middle of its exchange.
            EXPECT_TRUE(e.err == EXDEV || e.err == ENOENT || e.err == ELOOP) << e.what();
            ++refused;
        }
    }
    // Must come before the join, since the thread ends only on seeing the flag.
    done = true;
    swapper.join();
    EXPECT_EQ(read + refused, 100);
}

TEST(MirrorFetch, AvailabilityProbes) {
    Served repo({}, false);
    // Redirects to an index that does exist, so the answer for this address depends on whether a
    // probe follows redirects.
    repo.server.on("/moved", HttpReply{302, {{"Location", repo.server.url("/r/x86_64/repodata/repomd.xml")}}, ""});
    repo.server.on("/broken", HttpReply{500, {}, "oops"});
    TempDir work;
    RepoDataManager m(repo.url(), "x86_64", work.path());
    // This probe follows the redirect and judges the final answer; a 500 and a 404 both count as
    // not available.
    EXPECT_TRUE(m.is_repo_available(repo.server.url("/moved")));
    EXPECT_FALSE(m.is_repo_available(repo.server.url("/broken")));
    EXPECT_FALSE(m.is_repo_available(repo.server.url("/missing")));
    EXPECT_TRUE(m.is_remote_file_exists(repo.server.url("/r/x86_64/repodata/repomd.xml")));
    EXPECT_FALSE(m.is_remote_file_exists(repo.server.url("/moved"))) << "redirects are not followed";
    // Both probes asked for this address, yet only one HEAD request arrived: the two do not use
    // the same method, and the HEAD is not repeated.
    EXPECT_EQ(count_requests(repo.server, "/moved", "HEAD"), 1u);
    // No answer is not the same as a missing file: a refused connection throws instead of
    // returning false.
    EXPECT_THROW(m.is_remote_file_exists("http://127.0.0.1:" + std::to_string(HttpServer::unused_port()) + "/"),
                 tool::http::TransferError);
    // An error status is handed back with its body and does not throw, so the caller has to look
    // at the status.
    auto [status, body] = m.read_content(repo.server.url("/missing"));
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, "not found");
}
