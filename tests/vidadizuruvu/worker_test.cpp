// The built vidadizuruvu-worker started on its own, as a user or another program may start it:
// directly with a pair, or serving requests on its standard input.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/command.hpp"
#include "tool/fs/fd.hpp"
#include "vidadizuruvu/abidemo.hpp"
#include "vidadizuruvu/serve_internal.hpp"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;
using vidadizuruvutest::trees;

/// The worker's command line with `args`; started where the kernel answers no Landlock call when
/// `without_landlock`, as on a kernel without it.
std::vector<std::string> worker_argv(const std::vector<std::string>& args, bool without_landlock) {
    std::vector<std::string> argv;
    if (without_landlock) argv = {LANDLOCK_PROBE, "without-landlock"};
    argv.push_back(VIDADIZURUVU_WORKER);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

/// The worker run directly with `args`: its answer on standard output.
tool::ProcessResult run_direct(const std::vector<std::string>& args, const tool::EnvList& env,
                               bool without_landlock = false) {
    return tool::run_process(worker_argv(args, without_landlock), {.env = env, .timeout = 300.0});
}

/// A serving worker started with `env`, asked for each of `requests` in turn with `request_env`.
std::vector<vidadizuruvu::Reply> run_served(const std::vector<std::vector<std::string>>& requests,
                                            const tool::EnvList& env, const std::vector<std::string>& request_env,
                                            bool without_landlock = false) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    tool::fs::Fd ours(fds[0]), theirs(fds[1]);
    tool::ChildProcess server = tool::start_with_input(worker_argv({"--serve"}, without_landlock), theirs.get(),
                                                       {.env = env});
    theirs.reset();
    std::vector<vidadizuruvu::Reply> replies;
    for (const std::vector<std::string>& args : requests) {
        std::optional<vidadizuruvu::Reply> reply;
        if (vidadizuruvu::send_request(ours.get(), {args, request_env, 300}))
            reply = vidadizuruvu::read_reply(ours.get());
        if (!reply) break;
        replies.push_back(*reply);
    }
    ours.reset();  // the server ends at the end of its socket
    server.wait();
    if (replies.size() != requests.size()) throw std::runtime_error("the serving worker gave no reply");
    return replies;
}

/// Opens of any folder or file below a folder, as inotify reports them.
class OpensBelow {
public:
    explicit OpensBelow(const std::string& top) : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watch(top);
        for (const auto& e : fs::recursive_directory_iterator(top))
            if (e.is_directory() && !e.is_symlink()) watch(e.path());
        take();  // the walk above opened them too
    }
    /// The opens reported since the last call.
    size_t take() {
        size_t n = 0;
        alignas(struct inotify_event) char buf[65536];
        for (ssize_t got; (got = ::read(inotify_.get(), buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + got;
                 p += sizeof(struct inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
                if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++n;
        return n;
    }

private:
    void watch(const std::string& dir) {
        if (::inotify_add_watch(inotify_.get(), dir.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("cannot watch " + dir);
    }
    tool::fs::Fd inotify_;
};

const tool::EnvList kPlainEnv = {{"PATH", "/usr/bin:/bin"}};

}  // namespace

// A debug root where nothing is found has libdw look further; with a debuginfod server named in
// the worker's environment (and in a request's), it still asks none and writes no cache, and the
// answer is the one without the server.
TEST(WorkerTest, AsksNoDebuginfodServerWhateverItsEnvironment) {
    TempDir tmp("debuginfod");
    testsupport::HttpServer debuginfod;
    const std::string empty_root = tmp / "pkg/usr/lib/debug";
    fs::create_directories(empty_root);
    const std::vector<std::string> args = {trees().old_lib + "libsig.so.1", empty_root, trees().new_lib + "libsig.so.2",
                                           empty_root};
    const tool::EnvList plain = {{"PATH", "/usr/bin:/bin"}, {"HOME", tmp / "home"}, {"XDG_CACHE_HOME", tmp / "xdg"}};
    tool::EnvList asking = plain;
    asking.emplace_back("DEBUGINFOD_URLS", debuginfod.url("/"));
    asking.emplace_back("DEBUGINFOD_CACHE_PATH", tmp / "cache");
    std::vector<std::string> request_env;
    for (const auto& [name, value] : asking) request_env.push_back(name + "=" + value);

    const tool::ProcessResult expected = run_direct(args, plain);
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_EQ(tool::json_loads(expected.out)["retcode"], 0) << expected.out;

    const tool::ProcessResult direct = run_direct(args, asking);
    EXPECT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(direct.out, expected.out);
    const vidadizuruvu::Reply served = run_served({args}, asking, request_env).front();
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.out, expected.out);

    EXPECT_EQ(debuginfod.requests().size(), 0u) << debuginfod.requests().front().target;
    for (const char* cache : {"cache", "home", "xdg"}) EXPECT_FALSE(fs::exists(tmp / cache)) << cache;
}

// A debug root reached through a link of its package to a host folder: the comparison lists
// nothing there (libabigail walks a debug root with the C library's own opendir, which the
// interposed resolver does not see) where the kernel has Landlock; without it, that walk is what
// reaches the host. The answers are the same.
TEST(WorkerTest, DebugRootLinkedToTheHostIsNotListed) {
    TempDir tmp("hostwalk");
    const std::string host = tmp / "host", pkg = tmp / "pkg";
    fs::create_directories(host);
    fs::create_directories(pkg);
    fs::copy(fs::path(trees().old_root).parent_path().parent_path(), host + "/usr", fs::copy_options::recursive);
    fs::create_symlink(host + "/usr", pkg + "/usr");
    const std::vector<std::string> args = {trees().old_lib + "libsig.so.1", pkg + "/usr/lib/debug",
                                           trees().new_lib + "libsig.so.2", trees().new_root};
    OpensBelow opens(host);
    const tool::ProcessResult confined = run_direct(args, kPlainEnv);
    const size_t confined_opens = opens.take();
    const tool::ProcessResult unconfined = run_direct(args, kPlainEnv, /*without_landlock=*/true);
    const size_t unconfined_opens = opens.take();
    EXPECT_EQ(confined.status, 0) << confined.err;
    EXPECT_EQ(confined.out, unconfined.out);
    EXPECT_GT(unconfined_opens, 0u) << "the comparison no longer walks its debug root: this test shows nothing";
    if (tool::run_process({LANDLOCK_PROBE, "abi"}).out == "0\n")
        GTEST_SKIP() << "this kernel has no Landlock (Linux 5.13 or later, enabled at boot): the walk reaches the host";
    EXPECT_EQ(confined_opens, 0u);
}

// Every pair of the abidemo objects, with their debug roots and without, answered alike by a
// worker that restricts its comparisons and by one on a kernel without Landlock.
TEST(WorkerTest, AnswersAreTheSameWithAndWithoutLandlock) {
    std::vector<std::vector<std::string>> requests;
    for (const auto& o : fs::directory_iterator(trees().old_lib))
        for (const auto& n : fs::directory_iterator(trees().new_lib)) {
            requests.push_back({o.path(), trees().old_root, n.path(), trees().new_root});
            requests.push_back({o.path(), "", n.path(), ""});
        }
    std::sort(requests.begin(), requests.end());
    const std::vector<std::string> request_env = {"PATH=/usr/bin:/bin"};
    const std::vector<vidadizuruvu::Reply> confined = run_served(requests, kPlainEnv, request_env);
    const std::vector<vidadizuruvu::Reply> unconfined = run_served(requests, kPlainEnv, request_env, true);
    size_t compared = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i][0] + " " + requests[i][2] + (requests[i][1].empty() ? "" : " with debug roots"));
        EXPECT_EQ(confined[i].status, unconfined[i].status);
        EXPECT_EQ(confined[i].out, unconfined[i].out);
        if (tool::json_loads(confined[i].out)["retcode"] == 0) ++compared;
    }
    EXPECT_GT(compared, requests.size() / 2);
}
