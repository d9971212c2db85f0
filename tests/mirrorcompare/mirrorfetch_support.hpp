#pragma once
// Shared by the repository fetch tests: repositories made by createrepo_c from the fixture
// packages and served, the requests a server saw, and the configuration a test sets for a while.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/formats/digest.hpp"
#include "tool/fs/dirs.hpp"

namespace fetchtest {

namespace fs = std::filesystem;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::TempDir;
using testsupport::write_file;

const char* const kHello = "fixture-hello-0.9-1.ov1.x86_64.rpm";
const char* const kNoarch = "fixture-noarch-1.2.3-4.ov1.noarch.rpm";
const char* const kHelloDebug = "fixture-hello-debuginfo-0.9-1.ov1.x86_64.rpm";
const char* const kHelloSrpm = "fixture-hello-0.9-1.ov1.src.rpm";

inline void run(const tool::Argv& argv) {
    tool::ProcessResult r = tool::run_process(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
}

// A repository at ROOT/x86_64 made by createrepo_c from the fixture packages, and (when `debug`)
// its debug repository at ROOT/x86_64/debug holding the fixture debuginfo package.
inline void make_repo(const std::string& root, const std::vector<std::string>& args = {}, bool debug = true) {
    const std::string arch = root + "/x86_64";
    fs::create_directories(arch + "/Packages");
    for (const char* rpm : {kHello, kNoarch})
        fs::copy_file(testsupport::fixture_rpm(rpm), arch + "/Packages/" + rpm, fs::copy_options::overwrite_existing);
    tool::Argv argv = {"createrepo_c", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(arch);
    run(argv);
    if (!debug) return;
    fs::create_directories(arch + "/debug/Packages");
    fs::copy_file(testsupport::fixture_rpm(kHelloDebug), arch + "/debug/Packages/" + kHelloDebug,
                  fs::copy_options::overwrite_existing);
    run({"createrepo_c", "-q", arch + "/debug"});
}

// The file of `repodata` whose name ends with `suffix` ("-primary.sqlite.bz2").
inline std::string repodata_file(const std::string& repodata, const std::string& suffix) {
    for (const auto& name : tool::fs::list_dir(repodata))
        if (tool::ends_with(name, suffix)) return name;
    ADD_FAILURE() << "no *" << suffix << " in " << repodata;
    return "";
}

inline std::vector<std::string> listing(const std::string& dir) {
    if (!fs::exists(dir)) return {};
    std::vector<std::string> names = tool::fs::list_dir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

inline size_t count_requests(const HttpServer& s, const std::string& needle, const std::string& method = "GET") {
    auto reqs = s.requests();
    return std::count_if(reqs.begin(), reqs.end(), [&](const HttpRequest& r) {
        return r.method == method && r.target.find(needle) != std::string::npos;
    });
}

template <class M>
std::vector<std::string> keys(const M& map) {
    std::vector<std::string> out;
    for (const auto& [k, v] : map) out.push_back(k);
    return out;
}

// The configuration file with one "verifySSL" value, removed again afterwards.
struct VerifySetting {
    explicit VerifySetting(const std::string& value) {
        write_file(tool::settings::conf_file(), "[tarnixer]\nverifySSL = " + value + "\n");
    }
    ~VerifySetting() { ::unlink(tool::settings::conf_file().c_str()); }
};

struct ShortWait {
    explicit ShortWait(const char* seconds) { ::setenv("TARNIXER_CACHE_WAIT_SECONDS", seconds, 1); }
    ~ShortWait() { ::unsetenv("TARNIXER_CACHE_WAIT_SECONDS"); }
};

/// The error `f` throws, for the caller's assertions; an empty one after the failure when it returns.
template <class F>
tool::BaseCustomException expect_custom(F&& f, std::source_location where = std::source_location::current()) {
    std::optional<tool::BaseCustomException> got;
    testsupport::expect_error<tool::BaseCustomException>(
        f, [&](const tool::BaseCustomException& e) { got.emplace(e); }, {}, where);
    return got.value_or(tool::BaseCustomException("", ""));
}

inline std::string sha256_of(const std::string& bytes) {
    tool::Hasher h("sha256");
    h.update(bytes);
    return h.hex_digest();
}

// `md` with the primary database's entry announcing `body` as its file: its checksum and size.
inline std::string announcing(std::string md, const std::string& body) {
    size_t at = md.find("<data type=\"primary_db\">");
    size_t end = md.find("</data>", at);
    auto replace_text = [&](const std::string& open, const std::string& value) {
        size_t a = md.find(open, at);
        if (a == std::string::npos || a > end) return;
        a = md.find('>', a) + 1;
        size_t b = md.find('<', a);
        md.replace(a, b - a, value);
        end = md.find("</data>", at);
    };
    replace_text("<checksum ", sha256_of(body));
    replace_text("<size>", std::to_string(body.size()));
    // The decoded content is no longer the one the index knew.
    for (const std::string name : {"open-checksum", "open-size"}) {
        size_t a = md.find("<" + name, at);
        if (a == std::string::npos || a > end) continue;
        md.erase(a, md.find("</" + name + ">", a) + name.size() + 3 - a);
        end = md.find("</data>", at);
    }
    return md;
}

// A served repository: ROOT on the server under "/r/".
struct Served {
    explicit Served(const std::vector<std::string>& args = {}, bool debug = true,
                    HttpServer::Scheme scheme = HttpServer::Scheme::http)
        : server(scheme) {
        make_repo(dir.path(), args, debug);
        server.on_folder("/r/", dir.path());
    }
    std::string repodata() const { return dir / "x86_64/repodata"; }
    std::string url() const { return server.url("/r"); }
    TempDir dir;
    HttpServer server;
};

}  // namespace fetchtest
