// init_db_connections on a repository served from 127.0.0.1 whose repomd.xml names one generated
// filelists database of about 300 MB (default size), once xz- and once bzip2-compressed, against
// `curl -s URL | xz -dc > FILE` (`bzip2 -dc`) fetching the same file, in the same run. Samples
// are interleaved; each run starts from an empty work folder.
//   mirrorfetch_bench [MEGABYTES [SAMPLES]]
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/benchdir.hpp"
#include "mirrorcompare/mirrorfetch.hpp"
#include "tool/archive/safetree.hpp"
#include "tool/command.hpp"
#include "tool/config/settings.hpp"
#include "tool/formats/digest.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/process/workerpool.hpp"

// Handed to posix_spawnp below, so that curl and the decompressor get this process's environment.
extern char** environ;

namespace {

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    // SQLite allocates the message, so it is copied into `msg` before it is freed. The pointer may
    // still be null after an error, hence the "?".
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + msg);
    }
}

// A filelists database in createrepo's layout with made-up packages until it reaches `bytes`.
void make_filelists(const std::string& path, long long bytes) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path);
    exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
             "CREATE TABLE db_info (dbversion INTEGER, checksum TEXT);"
             "CREATE TABLE packages (pkgKey INTEGER PRIMARY KEY, pkgId TEXT);"
             "CREATE TABLE filelist (pkgKey INTEGER, dirname TEXT, filenames TEXT, filetypes TEXT);"
             "CREATE INDEX keyfile ON filelist(pkgKey); CREATE INDEX pkgId ON packages(pkgId);"
             "CREATE INDEX dirnames ON filelist(dirname); BEGIN;");
    sqlite3_stmt *pkg = nullptr, *file = nullptr;
    // Both statements are prepared once, after their tables exist, and then reused for each row.
    sqlite3_prepare_v2(db, "INSERT INTO packages VALUES (?, ?)", -1, &pkg, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO filelist VALUES (?, ?, ?, ?)", -1, &file, nullptr);
    // The draws below use `% 16`, which must stay equal to the number of words here.
    static const char* words[] = {"lib", "share", "doc",   "python3", "site-packages", "locale",  "man",   "include",
                                  "bin", "gnome", "icons", "hicolor", "kernel",        "modules", "perl5", "vendor"};
    // A xorshift generator with a fixed start, so that the same size gives the same rows in each
    // run. The start must not be zero, since the shifts and XORs would then yield only zeros.
    unsigned long long rnd = 88172645463325252ULL;
    auto next = [&rnd] {
        rnd ^= rnd << 13;
        rnd ^= rnd >> 7;
        rnd ^= rnd << 17;
        return rnd;
    };
    char hex[65];
    for (long long key = 1;; ++key) {
        // The low four bits pick one of 16 digits; 64 of them are as long as a SHA-256 digest in
        // hex.
        for (int i = 0; i < 64; ++i) hex[i] = "0123456789abcdef"[next() & 15];
        hex[64] = 0;
        sqlite3_bind_int64(pkg, 1, key);
        // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because `hex` is
        // overwritten for the next package and the strings below end with their loop pass.
        sqlite3_bind_text(pkg, 2, hex, 64, SQLITE_TRANSIENT);
        sqlite3_step(pkg);
        // A statement must be reset after its step before new values can be bound to it.
        sqlite3_reset(pkg);
        for (int d = 0; d < 12; ++d) {
            std::string dir = "/usr";
            for (int depth = 0; depth < 3; ++depth) dir += std::string("/") + words[next() % 16];
            dir += "/pkg" + std::to_string(key);
            std::string names, types;
            // Gives 3 to 14 files per folder.
            int n = 3 + static_cast<int>(next() % 12);
            for (int f = 0; f < n; ++f) {
                // One row holds a whole folder: the names joined by "/" and one type letter for
                // each, so three files give "a/b/c" and "fff".
                if (f) names += "/";
                names += words[next() % 16] + std::string("-") + std::to_string(next() % 100000) + ".so";
                types += "f";
            }
            sqlite3_bind_int64(file, 1, key);
            sqlite3_bind_text(file, 2, dir.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(file, 3, names.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(file, 4, types.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(file);
            sqlite3_reset(file);
        }
        // SQLite may hold pages in memory until the commit, so the file size is looked at only
        // after one. The size is thus passed by up to one batch of 2000 packages, and even a
        // request for 0 bytes writes that many. The BEGIN comes before the size test, so leaving
        // the loop leaves a transaction open for the COMMIT after it.
        if (key % 2000 == 0) {
            exec(db, "COMMIT; BEGIN;");
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && st.st_size >= bytes) break;
        }
    }
    exec(db, "COMMIT;");
    // The statements go first, because sqlite3_close refuses to close a database that still has
    // some.
    sqlite3_finalize(pkg);
    sqlite3_finalize(file);
    sqlite3_close(db);
}

void run(const tool::Argv& argv) {
    auto r = tool::run_process(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

long long file_size(const std::string& p) {
    struct stat st;
    // A missing file gives -1, which no real size can be.
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// ROOT/x86_64/repodata with repomd.xml naming `compressed` as the filelists database.
void make_repo(const std::string& root, const std::string& compressed) {
    // The "x86_64" must match the architecture given to RepoDataManager and the URL given to curl
    // in bench_main.
    const std::string repodata = root + "/x86_64/repodata";
    std::filesystem::create_directories(repodata);
    const std::string name = std::filesystem::path(compressed).filename().string();
    std::filesystem::rename(compressed, repodata + "/" + name);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on return. Digest and size are taken from the file at its new place, after the rename.
    std::ofstream(repodata + "/repomd.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\">\n"
        << "  <data type=\"filelists_db\">\n    <checksum type=\"sha256\">"
        << tool::file_hex_digest(repodata + "/" + name, "sha256").value_or("") << "</checksum>\n"
        << "    <location href=\"repodata/" << name << "\"/>\n    <timestamp>1</timestamp>\n"
        << "    <size>" << file_size(repodata + "/" + name) << "</size>\n  </data>\n</repomd>\n";
}

// `curl -s URL | DECOMPRESSOR -dc > out`, both programs started at once as a shell would.
double pipeline(const std::string& url, const char* decompressor, const std::string& out) {
    tool::fs::Fd pipe_read, pipe_write;
    if (!tool::fs::open_pipe(pipe_read, pipe_write)) throw std::runtime_error("pipe");
    // A new file where the shell's ">" would empty the old one: the same cost, nothing followed.
    ::unlink(out.c_str());
    tool::fs::Fd ofd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    // The clock starts after the pipe and the output file are made, so it covers starting the two
    // programs, their work and their end.
    auto t0 = bench::Clock::now();
    posix_spawn_file_actions_t a1, a2;
    posix_spawn_file_actions_init(&a1);
    // The copy made by dup2 stays open in the started program even where the original descriptor
    // is marked close-on-exec.
    posix_spawn_file_actions_adddup2(&a1, pipe_write.get(), 1);
    posix_spawn_file_actions_init(&a2);
    posix_spawn_file_actions_adddup2(&a2, pipe_read.get(), 0);
    posix_spawn_file_actions_adddup2(&a2, ofd.get(), 1);
    std::vector<std::string> c1 = {"curl", "-s", url}, c2 = {decompressor, "-dc"};
    // The pointers lead into the strings of `v`, so c1 and c2 must live unchanged until both
    // programs have started. The null at the end marks the end of the argument list.
    auto argv = [](std::vector<std::string>& v) {
        std::vector<char*> a;
        for (auto& s : v) a.push_back(s.data());
        a.push_back(nullptr);
        return a;
    };
    auto a_c1 = argv(c1), a_c2 = argv(c2);
    pid_t pid1, pid2;
    // Both must run before either is waited for: curl alone would fill the pipe and then block for
    // good.
    if (posix_spawnp(&pid1, "curl", &a1, nullptr, a_c1.data(), environ) != 0 ||
        posix_spawnp(&pid2, decompressor, &a2, nullptr, a_c2.data(), environ) != 0)
        throw std::runtime_error("cannot start the pipeline");
    // The pipe ends with curl's copy of its write end only.
    pipe_read.reset();
    // If this process kept a write end, the decompressor would never see the end of its input and
    // the second wait would not return.
    pipe_write.reset();
    ofd.reset();
    int s1 = 0, s2 = 0;
    ::waitpid(pid1, &s1, 0);
    ::waitpid(pid2, &s2, 0);
    double t = bench::seconds_since(t0);
    posix_spawn_file_actions_destroy(&a1);
    posix_spawn_file_actions_destroy(&a2);
    // The raw wait status is zero only for a normal exit with code 0, so death by a signal counts
    // as failure too. curl without -f exits with 0 even on an HTTP error page, but the
    // decompressor then fails on that page.
    if (s1 != 0 || s2 != 0) throw std::runtime_error("the pipeline failed");
    return t;
}

int bench_main(int argc, char** argv) {
    const long long megabytes = argc > 1 ? std::atoll(argv[1]) : 300;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 3;
    bench::TempDir tmp("mirrorfetch-bench");
    const std::string& dir = tmp.path();
    // The log and the configuration stay inside the benchmark's folder.
    std::filesystem::create_directories(dir + "/sysroot/tmp");
    tool::settings::set_system_root(dir + "/sysroot");
    ::setenv("TARNIXER_SYSROOT", (dir + "/sysroot").c_str(), 1);

    std::printf("generating a filelists database of %lld MB...\n", megabytes);
    // Flushed because generating and compressing take a while, during which the line should
    // already be visible.
    std::fflush(stdout);
    const std::string db = dir + "/gen-filelists.sqlite";
    make_filelists(db, megabytes * 1024 * 1024);
    // xz and bzip2 both replace their input with the compressed file, so each needs a copy of its
    // own.
    std::filesystem::copy_file(db, dir + "/gen-filelists.sqlite.b");
    // Single-threaded xz makes one block, as createrepo_c writes it.
    run({"xz", "-T1", "-2", db});
    run({"bzip2", "-9", dir + "/gen-filelists.sqlite.b"});
    // bzip2 appends its suffix to the copy's name and gives ".b.bz2"; the rename yields the name
    // that the table of formats below expects.
    std::filesystem::rename(dir + "/gen-filelists.sqlite.b.bz2", dir + "/gen-filelists.sqlite.bz2");
    make_repo(dir + "/srv/xz", dir + "/gen-filelists.sqlite.xz");
    make_repo(dir + "/srv/bz2", dir + "/gen-filelists.sqlite.bz2");

    httplib::Server server;
    server.set_mount_point("/", dir + "/srv");
    // The port is bound here, before the thread starts, so its number is known for the URLs.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving = tool::start_thread({}, [&] { server.listen_after_bind(); });

    std::printf("%-6s %12s %12s %12s %10s %12s\n", "format", "database MB", "ours s", "curl|dc s", "ratio min",
                "ratio median");
    struct Format {
        const char* name;
        const char* tool;
        const char* file;
    };
    bool within = true;
    for (const Format& f :
         {Format{"xz", "xz", "gen-filelists.sqlite.xz"}, Format{"bz2", "bzip2", "gen-filelists.sqlite.bz2"}}) {
        // The format's name is also its folder below srv, so the same word selects the repository
        // in the URL.
        const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/" + f.name;
        bench::Samples ours, theirs;
        long long db_size = 0;
        for (int i = 0; i < samples; ++i) {
            // A folder per format and sample, such as "work-xz-0", so that nothing fetched earlier
            // can be reused.
            const std::string work = dir + "/work-" + f.name + "-" + std::to_string(i);
            auto t0 = bench::Clock::now();
            {
                mirrorcompare::RepoDataManager m(base, "x86_64", work);
                // The time is taken as soon as the constructor returns, so the size lookup and the
                // cleaning are not counted. The size must be read before clean().
                ours.add(bench::seconds_since(t0));
                db_size = file_size(m.local_dbs.front());
                m.clean();
            }
            tool::fs::remove_tree(work);
            const std::string out = dir + "/pipeline.out";
            theirs.add(pipeline(base + "/x86_64/repodata/" + f.file, f.tool, out));
            ::unlink(out.c_str());
        }
        // The ratio of the medians decides: 2.1 s against 2.0 s gives 1.05 and passes, 2.4 s gives
        // 1.20 and does not. One format over the limit is enough to miss the target; the ratio of
        // the minima is only shown.
        double ratio = ours.median() / theirs.median();
        within = within && ratio <= 1.1;
        std::printf("%-6s %12.1f %12.3f %12.3f %10.3f %12.3f\n", f.name, db_size / 1048576.0, ours.median(),
                    theirs.median(), ours.min() / theirs.min(), ratio);
        std::fflush(stdout);
    }
    std::printf("target: median ratio at most 1.1 -> %s\n", within ? "met" : "NOT met");
    // This makes listen_after_bind return in the serving thread; without it the join would wait
    // forever.
    server.stop();
    serving.join();
    // A missed target is only printed; the exit status is 1 just when an exception reaches main.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return bench_main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mirrorfetch_bench: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "mirrorfetch_bench: unknown error\n");
    }
    return 1;
}
