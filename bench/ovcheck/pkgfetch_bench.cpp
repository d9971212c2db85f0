// The repository-mode package fetch on a generated repository of a few thousand packages served
// from 127.0.0.1, against `dnf repoquery --repofrompath ... -l` listing the files of the packages
// that ship the needed library, each with a cold cache, in the same run. Every sample runs in a
// child process so that its time and peak memory are its own.
//   pkgfetch_bench [PACKAGES] [SAMPLES]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/benchdir.hpp"
#include "ovcheck/app_check/repo_check/repo/pkgfetch.hpp"
#include "tool/base/fileio.hpp"
#include "tool/command.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"

namespace {

// Both sides later look for this package by the one path it ships. The 200000 random bytes barely
// compress, so the built rpm stays about that large, and AutoReqProv keeps rpmbuild from deriving
// dependencies from the payload.
const char* kSpec = R"(Name: benchneed
Version: 1.0
Release: 1
Summary: the package that ships the needed library
License: MIT
AutoReqProv: no
%description
Generated for the package fetch benchmark.
%install
mkdir -p %{buildroot}/usr/lib64
head -c 200000 /dev/urandom > %{buildroot}/usr/lib64/libbenchneed.so.1
%files
/usr/lib64/libbenchneed.so.1
)";

// Writes primary, filelists and repomd.xml (with their checksums) for `count` packages plus the
// real one, as createrepo_c lays them out.
const char* kGenerator = R"PY(
import gzip, hashlib, os, sys, time
repo, count, real = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.makedirs(repo + "/repodata", exist_ok=True)
pkgs = [("benchneed", "x86_64", "1.0", "1", os.path.basename(real), ["/usr/lib64/libbenchneed.so.1"])]
for i in range(count):
    name = "gen%05d" % i
    files = ["/usr/lib64/lib%s.so.%d" % (name, k) for k in range(3)]
    files += ["/usr/share/%s/data/file-%03d.txt" % (name, k) for k in range(25)]
    files += ["/usr/bin/%s-tool%d" % (name, k) for k in range(2)]
    pkgs.append((name, "x86_64", "1.%d" % (i % 7), "%d.ov1" % (i % 3 + 1), None, files))
prim = ['<?xml version="1.0" encoding="UTF-8"?>\n<metadata xmlns="http://linux.duke.edu/metadata/common" xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="%d">' % len(pkgs)]
fl = ['<?xml version="1.0" encoding="UTF-8"?>\n<filelists xmlns="http://linux.duke.edu/metadata/filelists" packages="%d">' % len(pkgs)]
for n, (name, arch, ver, rel, loc, files) in enumerate(pkgs):
    pkgid = hashlib.sha256(name.encode()).hexdigest()
    loc = loc or "Packages/%s-%s-%s.%s.rpm" % (name, ver, rel, arch)
    provs = "".join('<rpm:entry name="%s()(64bit)"/>' % os.path.basename(f) for f in files if ".so" in f)
    provs += '<rpm:entry name="%s" flags="EQ" epoch="0" ver="%s" rel="%s"/>' % (name, ver, rel)
    reqs = '<rpm:entry name="libc.so.6()(64bit)"/><rpm:entry name="rtld(GNU_HASH)"/>'
    prim.append('<package type="rpm"><name>%s</name><arch>%s</arch><version epoch="0" ver="%s" rel="%s"/>'
        '<checksum type="sha256" pkgid="YES">%s</checksum><summary>generated</summary><description>generated package %d</description>'
        '<packager/><url/><time file="1" build="1"/><size package="1000" installed="2000" archive="3000"/>'
        '<location href="%s"/><format><rpm:license>MIT</rpm:license><rpm:vendor/><rpm:group>Unspecified</rpm:group>'
        '<rpm:buildhost>bench</rpm:buildhost><rpm:sourcerpm>%s-%s-%s.src.rpm</rpm:sourcerpm>'
        '<rpm:header-range start="4504" end="9000"/><rpm:provides>%s</rpm:provides><rpm:requires>%s</rpm:requires></format></package>'
        % (name, arch, ver, rel, pkgid, n, loc, name, ver, rel, provs, reqs))
    fl.append('<package pkgid="%s" name="%s" arch="%s"><version epoch="0" ver="%s" rel="%s"/>%s<file type="dir">/usr/share/%s</file></package>'
        % (pkgid, name, arch, ver, rel, "".join("<file>%s</file>" % f for f in files), name))
prim.append("</metadata>\n")
fl.append("</filelists>\n")
entries = []
for kind, parts in (("primary", prim), ("filelists", fl)):
    raw = "\n".join(parts).encode()
    packed = gzip.compress(raw, mtime=0)
    digest = hashlib.sha256(packed).hexdigest()
    href = "repodata/%s-%s.xml.gz" % (digest, kind)
    open(repo + "/" + href, "wb").write(packed)
    entries.append('<data type="%s"><checksum type="sha256">%s</checksum><open-checksum type="sha256">%s</open-checksum>'
        '<location href="%s"/><timestamp>%d</timestamp><size>%d</size><open-size>%d</open-size></data>'
        % (kind, digest, hashlib.sha256(raw).hexdigest(), href, int(time.time()), len(packed), len(raw)))
open(repo + "/repodata/repomd.xml", "w").write('<?xml version="1.0" encoding="UTF-8"?>\n<repomd xmlns="http://linux.duke.edu/metadata/repo" xmlns:rpm="http://linux.duke.edu/metadata/rpm"><revision>1</revision>%s</repomd>\n' % "".join(entries))
)PY";

// Leaves sin_port at zero, which asks the kernel to choose an unused port, then reads the choice
// back with getsockname. The descriptor closes on return, which frees the port for the server
// started later.
int free_port() {
    const tool::fs::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads this as the buffer's size and overwrites it with the length of the address
    // it stored.
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Probes with one real connection, closed again on return. A refused connect gives false, so the
// caller can poll until the server accepts.
bool listening(int port) {
    const tool::fs::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// One child's cost. The status is its exit code, or 128 plus the signal number when a signal ended
// it.
struct Measure {
    double seconds = 0;
    long peak_kib = 0;
    int status = 0;
};

// Runs `body` in a child process (its exit status is body's result).
Measure in_child(const std::function<int()>& body) {
    // The clock starts before the fork and stops after wait4, so process start and exit count
    // towards both sides alike.
    auto t0 = bench::Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Stays 1 when body throws, so an exception reaches the parent as an ordinary failing
        // status. The child must leave through _exit: returning would run the parent's remaining
        // code and its cleanup a second time.
        int rc = 1;
        try {
            rc = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        ::_exit(rc);
    }
    int status = 0;
    // Filled by wait4 for this child alone, whereas getrusage with RUSAGE_CHILDREN would give the
    // largest peak among all children waited for so far.
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    Measure m;
    m.seconds = bench::seconds_since(t0);
    m.peak_kib = ru.ru_maxrss;
    // A child that returns 3 gives 3; one ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

}  // namespace

// Builds the real package first, because the generator is given its path, then writes the
// metadata, starts the server and alternates the two sides. Being a function try block, it sends
// each std::exception thrown along the way to the handler at the end, which exits with 1.
int main(int argc, char** argv) try {
    // The number of generated packages; benchneed comes on top. Text that is not a number becomes
    // 0, which leaves benchneed alone in the metadata.
    int packages = argc > 1 ? std::atoi(argv[1]) : 3000;
    int samples = argc > 2 ? std::atoi(argv[2]) : 3;
    bench::TempDir work("pkgfetch-bench");
    const std::string repo = work.path() + "/repo";
    // The generated packages' locations point below Packages, but no rpm is written there: they
    // exist as metadata only. The real rpm sits at the top of the repository.
    tool::fs::makedirs(repo + "/Packages", 0777, true);

    {
        std::string spec = work.path() + "/benchneed.spec";
        FILE* f = std::fopen(spec.c_str(), "w");
        std::fputs(kSpec, f);
        // Closing flushes the buffered text, so the spec is complete on disk before rpmbuild opens
        // it.
        std::fclose(f);
        // The name format has no architecture directory, so the rpm lands directly in the
        // repository as benchneed-1.0-1.x86_64.rpm, the path the generator receives. The doubled
        // percent signs survive macro expansion as single ones, leaving the tags to be filled in
        // from the package header.
        auto r = tool::run_process({"rpmbuild", "-bb", "--define", "_topdir " + work.path() + "/top", "--define",
                                    "_rpmdir " + repo, "--define",
                                    "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm", "--define",
                                    "debug_package %{nil}", "--define", "_build_id_links none", spec});
        if (r.status != 0) throw std::runtime_error("rpmbuild failed:\n" + r.err);
    }
    // With -c, sys.argv[0] is "-c", so the repository, the count and the rpm's path arrive as
    // arguments 1 to 3. The script uses only the base name of that path as the package's location.
    auto gen = tool::run_process({"python3", "-c", kGenerator, repo, std::to_string(packages),
                                  repo + "/benchneed-1.0-1.x86_64.rpm"});
    if (gen.status != 0) throw std::runtime_error("generator failed:\n" + gen.err);

    // Chosen before the fork, so the server child and the measuring parent hold the same number.
    int port = free_port();
    pid_t server = ::fork();
    if (server == 0) {
        // http.server logs each request to stderr; both streams are discarded to keep the log out
        // of the results.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port).c_str(),
                 "--directory", repo.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits for the server for at most 100 tries 50 ms apart, about 5 seconds, and stops at the
    // first connection accepted.
    for (int i = 0; i < 100 && !listening(port); ++i) ::usleep(50000);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

    bench::Samples ours_t, dnf_t;
    // Memory is kept as the highest peak over the samples, while time is reported as a median.
    long ours_mem = 0, dnf_mem = 0;
    for (int s = 0; s < samples; ++s) {
        std::string temp = work.path() + "/fetch-" + std::to_string(s);
        tool::fs::makedirs(temp, 0777, true);
        Measure ours = in_child([&] {
            auto got = ovcheck::Pkgfetch::async_run(tool::Json::array({url}), {"libbenchneed.so.1"}, temp);
            // Succeeds only if exactly one entry came back and its first used file list names a
            // fetched file. The size is tested first, so items()[0] is not reached on an empty
            // result. The 3 differs from the 1 that an exception gives.
            return got.size() == 1 && !got.items()[0].second->used_filelists[0]->real_file.empty() ? 0 : 3;
        });
        if (ours.status != 0) throw std::runtime_error("the package fetch failed");
        std::string cache = work.path() + "/dnf-cache-" + std::to_string(s);  // cold every time
        const std::string cache_opt = "--setopt=cachedir=" + cache;
        // The form --repofrompath takes: a repository id, a comma and the URL. The id has to match
        // the one given to --repo.
        const std::string repo_opt = "bench," + url;
        // execlp replaces the child, so the time and peak measured are those of dnf itself. The
        // reposdir and --repo options keep the host's configured repositories out of the query.
        Measure dnf = in_child([&] {
            // Only the file listing is discarded; dnf's stderr stays visible to explain a failure.
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execlp("dnf", "dnf", "-q", "--releasever=1", cache_opt.c_str(), "--setopt=reposdir=/nonexistent",
                     "--repofrompath", repo_opt.c_str(), "--repo", "bench", "repoquery", "-l", "--file",
                     "/usr/lib64/libbenchneed.so.1", static_cast<char*>(nullptr));
            // Reached only when execlp fails, for example because dnf is not installed; 127 is the
            // shell's status for a command not found.
            return 127;
        });
        if (dnf.status != 0) throw std::runtime_error("dnf repoquery failed with status " + std::to_string(dnf.status));
        ours_t.add(ours.seconds);
        dnf_t.add(dnf.seconds);
        ours_mem = std::max(ours_mem, ours.peak_kib);
        dnf_mem = std::max(dnf_mem, dnf.peak_kib);
        // Both removals come after the two children have ended, so their cost is in neither
        // measurement.
        tool::fs::remove_tree(temp);
        tool::fs::remove_tree(cache);
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);

    // Adds one for benchneed: the default 3000 prints as 3001.
    std::printf("repository: %d packages on 127.0.0.1, %d samples, cold cache\n", packages + 1, samples);
    std::printf("Pkgfetch::async_run      median %.3f s  peak %ld KiB\n", ours_t.median(), ours_mem);
    std::printf("dnf repoquery -l         median %.3f s  peak %ld KiB\n", dnf_t.median(), dnf_mem);
    // Both ratios divide this fetch by dnf, so lower is better: medians of 0.5 s and 2.0 s print
    // 0.25.
    std::printf("ratio time %.2f  memory %.2f (goal <= 1.0)\n", ours_t.median() / dnf_t.median(),
                static_cast<double>(ours_mem) / static_cast<double>(dnf_mem));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "pkgfetch_bench: %s\n", e.what());
    return 1;
}
