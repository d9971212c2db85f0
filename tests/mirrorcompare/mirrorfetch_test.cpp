/*
 * Builds RepoDataManager objects against repositories made by createrepo_c and served over HTTP,
 * then checks the addresses derived, the databases opened, the files left in the work folder and
 * the errors raised. The constructor does the fetching, so a test sets up routes, index and
 * configuration first, and the failure tests wrap the construction itself. Request counts on the
 * server tell a download from a reuse. Odd input comes from an exact route laid over the served
 * folder or from a rewritten repomd.xml, and work folders are temporary, so tests share no state
 * through them.
 */
#include "mirrorcompare/mirrorfetch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "logcapture.hpp"
#include "mirrorfetch_support.hpp"
#include "support/compress.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "tool/net/http.hpp"

using mirrorcompare::RepoDataManager;
using namespace fetchtest;

TEST(TestServer, FolderHandler) {
    TempDir t;
    write_file(t / "a/b.txt", "b");
    write_file(t / "top.txt", "top");
    HttpServer s;
    s.on_folder("/f/", t.path());
    s.on_folder("/f/a/", t / "a");  // the longer prefix wins
    // The file on disk holds "top" and the route answers "route", so the body shows which one was
    // used: an exact route goes before a folder.
    s.on("/f/top.txt", HttpReply{200, {}, "route"});
    std::string body;
    // Path, expected status, expected body. "/f/a" names a directory and gets 404 instead of a
    // listing, and "?x=1" plays no part in finding the file.
    const std::vector<std::tuple<std::string, long, std::string>> cases = {
        {"/f/a/b.txt", 200, "b"}, {"/f/a/a/b.txt", 404, ""}, {"/f/top.txt", 200, "route"},
        {"/f/missing", 404, ""},  {"/f/a", 404, ""},         {"/f/a/b.txt?x=1", 200, "b"},
    };
    for (const auto& [path, status, want] : cases) {
        // Emptied so that text from the previous case cannot pass for this one's answer. The body
        // is compared only for status 200, since the text of an error reply is not part of the
        // contract.
        body.clear();
        auto r = tool::http::get(s.url(path), tool::http::Options{}, body);
        EXPECT_EQ(r.status, status) << path;
        if (status == 200) {
            EXPECT_EQ(body, want) << path;
        }
    }
}

TEST(MirrorFetch, UrlTable) {
    Served repo;
    // The debug repository is also served under a prefix of its own, so that an explicitly given
    // address differs from the default one below the architecture URL.
    repo.server.on_folder("/d/", repo.dir / "x86_64/debug");
    const std::string base = repo.url();
    // In the iso case the manager gets a local directory that already ends in the architecture,
    // and nothing is appended to it.
    const std::string iso_dir = repo.dir / "x86_64";
    struct Row {
        const char* name;
        std::string repo_url;
        bool iso;
        std::string debug_repo;
        std::string arch_url, md_url, debug_md_url;
    };
    // A trailing slash is dropped before joining: "/r/" and "/r" both lead to "/r/x86_64". A debug
    // address that is given is used without adding the architecture, so "/d/" leads to
    // "/d/repodata/repomd.xml". The iso row passes a debug address too, and expects it to be
    // ignored.
    const std::vector<Row> rows = {
        {"plain", base, false, "", base + "/x86_64", base + "/x86_64/repodata/repomd.xml",
         base + "/x86_64/debug/repodata/repomd.xml"},
        {"trailing slash", base + "/", false, "", base + "/x86_64", base + "/x86_64/repodata/repomd.xml",
         base + "/x86_64/debug/repodata/repomd.xml"},
        {"debug repo given", base, false, repo.server.url("/d"), base + "/x86_64", base + "/x86_64/repodata/repomd.xml",
         repo.server.url("/d/repodata/repomd.xml")},
        {"debug repo with slash", base, false, repo.server.url("/d/"), base + "/x86_64",
         base + "/x86_64/repodata/repomd.xml", repo.server.url("/d/repodata/repomd.xml")},
        {"iso", iso_dir, true, repo.server.url("/d/"), iso_dir, iso_dir + "/repodata/repomd.xml", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir work;
        // The rows share one server whose request list keeps growing, so the iso row has to
        // compare with the count taken just before its own construction.
        size_t before = repo.server.requests().size();
        RepoDataManager m(row.repo_url, "x86_64", work / "w", row.iso, row.debug_repo);
        // The given address is kept as written, trailing slash included; only the derived ones are
        // normalised.
        EXPECT_EQ(m.repo_url, row.repo_url);
        EXPECT_EQ(m.repo_arch_url, row.arch_url);
        EXPECT_EQ(m.mirrorset_url, row.arch_url + "/repodata");
        EXPECT_EQ(m.mirrorset_md_url, row.md_url);
        EXPECT_EQ(m.debug_mirrorset_md_url, row.debug_md_url);
        EXPECT_EQ(m.work_dir, work / "w");
        EXPECT_EQ(m.iso, row.iso);
        EXPECT_EQ(keys(m.connections).size(), 3u);
        if (row.iso) {
            EXPECT_EQ(repo.server.requests().size(), before) << "no request at all";
            EXPECT_TRUE(m.debug_connections.empty());
            EXPECT_EQ(m.debug_repo_arch_url, "");
        } else {
            // Of the debug repository only the primary database is opened, while the main one has
            // three.
            EXPECT_EQ(keys(m.debug_connections), std::vector<std::string>{"primary_db"});
        }
        m.clean();
    }
}

// Takes one work folder through its life: filled, reused by a second manager, cleaned while
// shared, cleaned by the last user, then filled again and cleaned under a foreign lock. Each stage
// starts from the files the previous one left, so the blocks cannot be reordered.
TEST(MirrorFetch, OpensThreeDatabasesInIndexOrderAndReusesThem) {
    Served repo;
    TempDir work;
    const std::string w = work / "deep/work";  // made with its parents
    RepoDataManager m(repo.url(), "x86_64", w);

    // The index also lists entries whose type does not end in "_db". Filtering them out while
    // keeping the order gives the expected order of the connections.
    std::vector<std::string> db_types;
    for (const auto& [type, d] : m.mirrormetas)
        if (tool::ends_with(type, "_db")) db_types.push_back(type);
    EXPECT_EQ(db_types.size(), 3u);
    EXPECT_EQ(keys(m.connections), db_types) << "index order";
    // With no configuration file written by this test, certificate checking is on.
    EXPECT_EQ(m.verify_ssl, tool::ConfValue(true));

    // Names: P.sqlite.bz2 -> P.sqlite.sqlite beside its lock P.sqlite.sqlite.lock.
    std::vector<std::string> want_files, want_dbs;
    for (const auto& type : db_types) {
        std::string file = tool::ospath::basename(m.mirrormetas.at(type).location);
        ASSERT_TRUE(tool::ends_with(file, ".sqlite.bz2")) << file;
        // Cutting four characters takes off ".bz2" and leaves the first ".sqlite" in the stem,
        // which is why the database name ends in ".sqlite.sqlite".
        std::string stem = file.substr(0, file.size() - 4);
        want_files.push_back(w + "/" + file);
        want_dbs.push_back(w + "/" + stem + ".sqlite");
        EXPECT_TRUE(fs::exists(w + "/" + stem + ".sqlite.lock"));
    }
    // The debug repository's primary comes last.
    ASSERT_EQ(m.local_files.size(), 4u);
    // This form of std::equal reads as many elements as the expected list has, three of the four,
    // so the size has to be asserted first. The fourth belongs to the debug repository and is
    // checked by its suffix.
    EXPECT_TRUE(std::equal(want_files.begin(), want_files.end(), m.local_files.begin()));
    EXPECT_TRUE(tool::ends_with(m.local_files.back(), "-primary.sqlite.bz2"));
    ASSERT_EQ(m.local_dbs.size(), 4u);
    // The added ".debug" keeps this database's name apart from that of the main primary.
    EXPECT_TRUE(tool::ends_with(m.local_dbs.back(), "-primary.sqlite.debug.sqlite"));
    EXPECT_TRUE(std::equal(want_dbs.begin(), want_dbs.end(), m.local_dbs.begin()));

    auto rows = m.connections.at("primary_db")->query("SELECT name FROM packages ORDER BY name");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "fixture-hello");
    EXPECT_EQ(count_requests(repo.server, ".sqlite.bz2"), 4u) << "three databases and the debug primary";

    // A second manager on the same work folder requests no database.
    RepoDataManager again(repo.url(), "x86_64", w);
    // Only database downloads are counted here; the second manager may still ask for the index.
    EXPECT_EQ(count_requests(repo.server, ".sqlite.bz2"), 4u);
    EXPECT_EQ(again.local_dbs, m.local_dbs);

    // clean leaves what another manager still reads: `again` holds the databases, so m's clean
    // closes its connections and keeps the files.
    const std::vector<std::string> all = listing(w);
    // Four downloaded files, four databases and four locks: three sets for the repository and one
    // for the debug primary.
    EXPECT_EQ(all.size(), 12u);
    m.clean();
    EXPECT_EQ(listing(w), all);
    // The entry is still in the map after clean, otherwise at() would throw another type; it is
    // the closed connection that refuses the query.
    EXPECT_THROW(m.connections.at("primary_db")->query("SELECT 1"), tool::sqlite::Error);
    EXPECT_EQ(again.connections.at("primary_db")->query("SELECT count(*) FROM packages")[0][0], "2");
    // The last user's clean removes files and databases and keeps the locks.
    EXPECT_NO_THROW(again.clean());
    for (const auto& name : listing(w)) EXPECT_TRUE(tool::ends_with(name, ".lock")) << name;
    // One lock per database stays behind, so a later manager finds the same lock files in the
    // folder.
    EXPECT_EQ(listing(w).size(), 4u);

    // Another process that holds a database's lock shared keeps it, and only it, in place.
    RepoDataManager third(repo.url(), "x86_64", w);
    // The primary is first in the index order, so the front of both lists belongs to the same
    // database.
    const std::string primary = third.local_dbs.front();
    // A flock lock belongs to the open file description, not to the process. A separate open()
    // here therefore conflicts with the manager's own lock just as another process would.
    tool::fs::Fd reader(::open((primary + ".lock").c_str(), O_RDWR));
    ASSERT_EQ(::flock(reader.get(), LOCK_SH), 0);
    third.clean();
    // Released only after clean, which must meet the lock while it is held; the listing below
    // shows what it decided then.
    reader.reset();
    std::vector<std::string> kept;
    for (const auto& name : listing(w))
        if (!tool::ends_with(name, ".lock")) kept.push_back(name);
    // The lock covers the pair: both the downloaded file and the database made from it stay, while
    // the other three pairs go. Sorted because listing() returns sorted names.
    std::vector<std::string> want = {tool::ospath::basename(third.local_files.front()),
                                     tool::ospath::basename(primary)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want);
}

TEST(MirrorFetch, CompressionVariants) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string primary_suffix;  // of the local database
    };
    // Whatever the compression, its extension gives way to ".sqlite", so the local name does not
    // show which one was used. The slash in the last suffix makes it match the whole file name,
    // proving that no checksum stands before "primary".
    const std::vector<Row> rows = {
        {"gzip", {"--compress-type", "gz"}, "-primary.sqlite.sqlite"},
        {"xz", {"--compress-type", "xz"}, "-primary.sqlite.sqlite"},
        {"simple names", {"--simple-md-filenames"}, "/primary.sqlite.sqlite"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Made without a debug repository, so its index is not found. That must not fail the
        // construction, only leave the debug connections empty.
        Served repo(row.args, false);
        TempDir work;
        RepoDataManager m(repo.url(), "x86_64", work.path());
        ASSERT_EQ(m.connections.size(), 3u);
        EXPECT_TRUE(tool::ends_with(m.local_dbs.front(), row.primary_suffix)) << m.local_dbs.front();
        EXPECT_EQ(m.connections.at("primary_db")->query("SELECT count(*) FROM packages")[0][0], "2");
        // The value is bound to the placeholder, and the count comes back as text, hence the
        // comparison with "1".
        EXPECT_EQ(m.connections.at("filelists_db")
                      ->query("SELECT count(*) FROM filelist WHERE dirname = ?", {"/usr/bin"})[0][0],
                  "1");
        EXPECT_TRUE(m.debug_connections.empty()) << "no debug repository beside it";
    }
}

TEST(MirrorFetch, IndexFailures) {
    {
        // With no route set, the index request is answered 404. That becomes the "1012" error
        // naming the index URL, unlike a transfer that gets no answer at all.
        HttpServer empty;
        TempDir work;
        LogCapture log;
        auto e = expect_custom([&] { RepoDataManager(empty.url("/r"), "x86_64", work / "w"); });
        EXPECT_EQ(e.code, tool::ErrorCode("1012"));
        EXPECT_EQ(e.message, "network error: " + empty.url("/r/x86_64/repodata/repomd.xml"));
        EXPECT_TRUE(log.has("INFO repo md url : " + empty.url("/r/x86_64/repodata/repomd.xml")));
        // The index is read before the work folder is made, so a failed index leaves no folder
        // behind.
        EXPECT_FALSE(fs::exists(work / "w")) << "nothing opened";
    }
    {
        TempDir work;
        // Nothing listens on this port, so the connection itself fails and the transfer error
        // comes through without being turned into a "1012" error.
        std::string url = "http://127.0.0.1:" + std::to_string(HttpServer::unused_port());
        EXPECT_THROW(RepoDataManager(url, "x86_64", work.path()), tool::http::TransferError);
    }
    // Self-signed HTTPS: refused under the default, read with "False" or the certificate's path.
    Served tls({}, true, HttpServer::Scheme::https);
    {
        TempDir work;
        testsupport::expect_error<tool::http::TransferError>(
            [&] { RepoDataManager m(tls.url(), "x86_64", work.path()); },
            [&](const tool::http::TransferError& e) {
                // The kind is checked as well, since a refused connection would raise the same
                // type.
                EXPECT_EQ(e.kind, tool::http::TransferError::Kind::tls) << e.what();
            },
            "certificate accepted");
    }
    // The setting is written before the manager is built and removed when the iteration ends, so
    // neither value reaches the next round or a later test. "False" is read as a boolean, while a
    // path stays text and names the certificate to accept.
    for (const std::string& setting : {std::string("False"), tls.server.certificate_file()}) {
        SCOPED_TRACE(setting);
        VerifySetting v(setting);
        TempDir work;
        RepoDataManager m(tls.url(), "x86_64", work.path());
        EXPECT_EQ(m.connections.size(), 3u);
        EXPECT_EQ(m.debug_connections.size(), 1u);
        if (setting == "False")
            EXPECT_EQ(m.verify_ssl, tool::ConfValue(false));
        else
            EXPECT_EQ(m.verify_ssl, tool::ConfValue(setting));
    }
}

// A database that cannot be downloaded must not leave a file that a later run would take for a
// finished one.
TEST(MirrorFetch, DatabaseDownloadFailureLeavesNothingAndTheNextRunSucceeds) {
    Served repo({}, false);
    const std::string primary = repodata_file(repo.repodata(), "-primary.sqlite.bz2");
    const std::string content = testsupport::read_file(repo.repodata() + "/" + primary);
    std::atomic<int> calls{0};
    // This exact route goes before the folder handler. The first request gets 404 and later ones
    // the true content, so both runs can use the same server and address.
    repo.server.on("/r/x86_64/repodata/" + primary, [&](const HttpRequest&) {
        return ++calls == 1 ? HttpReply{404, {}, "not found"} : HttpReply{200, {}, content};
    });
    TempDir work;
    {
        LogCapture log;
        // A 404 for a database is a ValueError, whereas a 404 for the index is the "1012" error.
        EXPECT_THROW(RepoDataManager(repo.url(), "x86_64", work.path()), tool::ValueError);
        EXPECT_TRUE(log.has("INFO download status: 404"));
        EXPECT_TRUE(log.has("INFO local db: " + work / primary));
    }
    // Of the primary only its lock may remain. Names of the other databases are let through,
    // because this test does not settle whether they were fetched before the failure.
    for (const auto& name : listing(work.path()))
        EXPECT_TRUE(name.find("primary") == std::string::npos || tool::ends_with(name, ".lock")) << name;
    for (const auto& name : listing(work.path())) EXPECT_EQ(name.find(".fill-"), std::string::npos) << name;

    // Runs on the same work folder, with whatever the failed run left there. The second request
    // succeeds, and the database holds both packages.
    RepoDataManager m(repo.url(), "x86_64", work.path());
    EXPECT_EQ(m.connections.at("primary_db")->query("SELECT count(*) FROM packages")[0][0], "2");
}

TEST(MirrorFetch, ExtensionsMatchExactly) {
    Served repo({}, false);
    const std::string primary = repodata_file(repo.repodata(), "-primary.sqlite.bz2");
    // "P.sqlite.bz2" becomes "P.sqlite.BZ2", a name that differs only in the case of its
    // extension.
    const std::string upper = primary.substr(0, primary.size() - 4) + ".BZ2";
    // The copy makes the download succeed and keeps the announced checksum and size true, so that
    // the extension is the only ground for refusal.
    fs::copy_file(repo.repodata() + "/" + primary, repo.repodata() + "/" + upper);
    std::string md = testsupport::read_file(repo.repodata() + "/repomd.xml");
    write_file(repo.repodata() + "/repomd.xml", tool::py_replace(md, primary, upper));
    TempDir work;
    testsupport::expect_error_containing<tool::ValueError>(
        [&] { RepoDataManager m(repo.url(), "x86_64", work.path()); }, "'.BZ2'");
    EXPECT_EQ(count_requests(repo.server, upper), 1u) << "downloaded first";
    // The refusal comes after the download but before a database is put in place.
    for (const auto& name : listing(work.path())) EXPECT_FALSE(tool::ends_with(name, ".sqlite")) << name;
}

TEST(MirrorFetch, HandEditedIndexes) {
    Served repo({}, false);
    const std::string primary = repodata_file(repo.repodata(), "-primary.sqlite.bz2");
    auto data = [](const std::string& type_attr, const std::string& inner) {
        return "<data" + type_attr + ">" + inner + "</data>";
    };
    // An empty type leaves the attribute out altogether. Timestamp and size are passed as whole
    // elements, so a case can drop one, empty it or put blanks in it.
    auto entry = [&](const std::string& type, const std::string& checksum, const std::string& href,
                     const std::string& ts = "<timestamp>1</timestamp>", const std::string& size = "<size>3</size>") {
        return data(type.empty() ? "" : " type=\"" + type + "\"", "<checksum type=\"sha256\">" + checksum +
                                                                      "</checksum><location href=\"" + href + "\"/>" +
                                                                      ts + size);
    };
    auto index = [](const std::string& body) {
        return "<?xml version=\"1.0\"?>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\">\n" + body +
               "\n</repomd>\n";
    };
    std::string current;
    // The handler reads `current` at each request, so assigning to it changes the index for the
    // next manager without a new server. The route hides the repomd.xml that createrepo_c wrote.
    repo.server.on("/r/x86_64/repodata/repomd.xml", [&](const HttpRequest&) { return HttpReply{200, {}, current}; });

    // Repeated type: the later record, at the first position; no type: the empty key; texts as written.
    current = index(entry("primary", "A", "repodata/p.xml.gz") + entry("other", "O", "o") +
                    entry("primary", "B", "x", "<timestamp>2</timestamp>", "<size>  12 </size>") +
                    data("", "<checksum>C</checksum><location/><timestamp>3</timestamp><size>4</size>"));
    {
        TempDir work;
        RepoDataManager m(repo.url(), "x86_64", work.path());
        // The second "primary" replaces the values of the first but not its place, so it still
        // comes before "other".
        EXPECT_EQ(keys(m.mirrormetas), (std::vector<std::string>{"primary", "other", ""}));
        EXPECT_EQ(m.mirrormetas.at("primary").checksum, "B");
        EXPECT_EQ(m.mirrormetas.at("primary").size, "  12 ");
        EXPECT_EQ(m.mirrormetas.at("").location, "") << "a location without href";
        // None of these types ends in "_db", so no file is requested and made-up locations such as
        // "x" do no harm.
        EXPECT_TRUE(m.connections.empty());
    }

    // Texts as a DOM reader over libexpat gives them: an empty CDATA section is no text, and a
    // processing instruction's line ends are normalised as every other node's.
    current = index(data(" type=\"other\"", "<checksum> <![CDATA[]]>abc</checksum><location href=\"o\"/>"
                                            "<timestamp><?t 1700000000\r?></timestamp><size>1<![CDATA[]]>2</size>"));
    {
        TempDir work;
        RepoDataManager m(repo.url(), "x86_64", work.path());
        const auto& other = m.mirrormetas.at("other");
        EXPECT_EQ(other.checksum, " abc");
        // The element's only child is a processing instruction. Its data counts as the text,
        // without the target "t", and its carriage return becomes a line feed.
        EXPECT_EQ(other.timestamp, "1700000000\n");
        // The empty section between "1" and "2" neither ends the text nor adds to it.
        EXPECT_EQ(other.size, "12");
    }

    // A location with leading "/" is read below the architecture URL all the same.
    const std::string primary_bytes = testsupport::read_file(repo.repodata() + "/" + primary);
    // This entry is really downloaded, so it carries the true checksum and size in place of the
    // made-up ones used above.
    current = index(entry("primary_db", sha256_of(primary_bytes), "///repodata/" + primary, "<timestamp>1</timestamp>",
                          "<size>" + std::to_string(primary_bytes.size()) + "</size>"));
    {
        TempDir work;
        RepoDataManager m(repo.url(), "x86_64", work.path());
        EXPECT_EQ(m.connections.size(), 1u);
        EXPECT_EQ(count_requests(repo.server, "/r/x86_64/repodata/" + primary), 1u);
    }

    struct Bad {
        const char* name;
        std::string body;
        std::string message;  // of the "1012" error; empty for another error
    };
    // Each row breaks one thing, and the message must name the entry and the element, or the
    // location. The dot-dot path first cancels "repodata", then climbs two levels above the
    // architecture folder, though its file name alone would do. "repodata/" and "repodata/.." stay
    // inside but end in no file name. These location rows use "_db" types, whose files the manager
    // has to fetch.
    const std::vector<Bad> bad = {
        {"missing timestamp", entry("other", "A", "o", ""),
         "data entry 'other' of " + repo.url() + "/x86_64/repodata/repomd.xml has no element 'timestamp'"},
        {"empty size", entry("other", "A", "o", "<timestamp>1</timestamp>", "<size></size>"),
         "data entry 'other' of " + repo.url() + "/x86_64/repodata/repomd.xml has an empty element 'size'"},
        {"empty checksum", entry("other", "", "o"),
         "data entry 'other' of " + repo.url() + "/x86_64/repodata/repomd.xml has an empty element 'checksum'"},
        {"checksum of an empty CDATA section", entry("other", "<![CDATA[]]>", "o"),
         "data entry 'other' of " + repo.url() + "/x86_64/repodata/repomd.xml has an empty element 'checksum'"},
        {"no location", data(" type=\"x\"", "<checksum>a</checksum><timestamp>1</timestamp><size>1</size>"),
         "data entry 'x' of " + repo.url() + "/x86_64/repodata/repomd.xml has no element 'location'"},
        {"dot-dot location", entry("primary_db", "A", "repodata/../../../etc/" + primary),
         "location outside the repository: repodata/../../../etc/" + primary},
        {"directory location", entry("other_db", "A", "repodata/"), "no usable file name in the location: repodata/"},
        {"dot location", entry("other_db", "A", "repodata/.."), "no usable file name in the location: repodata/.."},
        {"not XML", "<data type=\"x\">", ""},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        current = index(b.body);
        TempDir work;
        // The unclosed element makes the document malformed, which is a ValueError and not the
        // "1012" error of a readable index with bad entries.
        if (b.message.empty()) {
            EXPECT_THROW(RepoDataManager(repo.url(), "x86_64", work.path()), tool::ValueError);
            continue;
        }
        auto e = expect_custom([&] { RepoDataManager(repo.url(), "x86_64", work.path()); });
        EXPECT_EQ(e.code, tool::ErrorCode("1012"));
        EXPECT_EQ(e.message, b.message);
    }

    // What the parser alone would let pass is refused as not well-formed.
    std::string deep;
    // The elements are closed again in equal number, so depth is the only thing wrong: 20000
    // levels against a limit of 1000.
    for (int i = 0; i < 20000; ++i) deep += "<x>";
    for (int i = 0; i < 20000; ++i) deep += "</x>";
    // index() already closes the root, so "<extra/>" stands after the document's end. The other
    // bodies are complete documents with a single flaw each.
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {index(entry("other", "A", "o")) + "<extra/>", "junk after document element"},
        {index(data(" type=\"other\" type=\"primary_db\"", "")), "duplicate attribute"},
        {index(entry("other", "&unknown;", "o")), "undefined entity"},
        {index(deep), "elements nested deeper than 1000 levels"},
    };
    for (const auto& [body, description] : malformed) {
        SCOPED_TRACE(description);
        current = body;
        TempDir work;
        testsupport::expect_error<tool::ValueError>([&] { RepoDataManager(repo.url(), "x86_64", work.path()); },
                                                    [&](const tool::ValueError& e) {
                                                        // The whole text is compared, so both the parser's
                                                        // description and the index URL must be in the
                                                        // message.
                                                        EXPECT_EQ(std::string(e.what()),
                                                                  "not well-formed XML (" + description + "): " +
                                                                      repo.url() + "/x86_64/repodata/repomd.xml");
                                                    },
                                                    "accepted");
    }
}
