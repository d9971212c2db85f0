// The built vidadizuruvu-worker started on its own, as a user or another program may start it:
// directly with a pair, or serving requests on its standard input.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/command.hpp"
#include "tool/pyjson.hpp"
#include "vidadizuruvu/abidemo.hpp"
#include "vidadizuruvu/serve.hpp"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;
using vidadizuruvutest::trees;

/// The worker run directly with `args`: its answer on standard output.
tool::ProcessResult run_direct(const std::vector<std::string>& args, const tool::EnvList& env) {
    std::vector<std::string> argv = {VIDADIZURUVU_WORKER};
    argv.insert(argv.end(), args.begin(), args.end());
    return tool::run_process(argv, {.env = env, .timeout = 300.0});
}

/// A serving worker started with `env`, asked once with `args` and `request_env`.
vidadizuruvu::Reply run_served(const std::vector<std::string>& args, const tool::EnvList& env,
                               const std::vector<std::string>& request_env) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    tool::ChildProcess server = tool::start_with_input({VIDADIZURUVU_WORKER, "--serve"}, fds[1], {.env = env});
    ::close(fds[1]);
    std::optional<vidadizuruvu::Reply> reply;
    if (vidadizuruvu::send_request(fds[0], {args, request_env, 300})) reply = vidadizuruvu::read_reply(fds[0]);
    ::close(fds[0]);
    server.wait();
    if (!reply) throw std::runtime_error("the serving worker gave no reply");
    return *reply;
}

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
    const vidadizuruvu::Reply served = run_served(args, asking, request_env);
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.out, expected.out);

    EXPECT_EQ(debuginfod.requests().size(), 0u) << debuginfod.requests().front().target;
    for (const char* cache : {"cache", "home", "xdg"}) EXPECT_FALSE(fs::exists(tmp / cache)) << cache;
}
