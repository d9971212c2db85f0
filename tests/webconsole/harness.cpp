/*
 * Starts the service as a child process in its own temporary tree, waits until it answers HTTP,
 * and ends and reaps it when the object goes. Tests then observe it from outside: over HTTP,
 * through the files it writes, by SQL on its store file, and through /proc for its child
 * processes. Requests go through a fresh connection each time, so no client state passes from one
 * to the next. What happens asynchronously is met by polling with wait_for, which the constructor
 * uses too.
 */
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/httpserver.hpp"

namespace webtest {

namespace {

// A file that cannot be opened reads as empty, which callers rely on for logs not written yet and
// processes already gone. Streaming to the end, without asking for a size, also suits /proc files,
// which report size 0.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

Service::Service(Options options) {
    namespace fs = std::filesystem;
    for (const char* d : {"cwd", "root/tmp", "root/etc", "gui/assets/subdir"}) fs::create_directories(dir_ / d);
    // A workdir given by the caller also decides where the store lies, since db_path() is built
    // from cwd_; it must be set before the store is written below.
    cwd_ = options.workdir.empty() ? dir_ / "cwd" : options.workdir;
    testsupport::write_file(gui() + "/index.html", "<!doctype html><title>index</title>");
    testsupport::write_file(gui() + "/assets/app.js", "console.log('app');\n");
    testsupport::write_file(gui() + "/assets/app.css", "body { margin: 0; }\n");
    fs::create_symlink(gui() + "/assets/app.js", gui() + "/assets/link.js");

    if (!options.store.empty()) testsupport::write_file(db_path(), options.store);
    port_ = options.port ? options.port : testsupport::HttpServer::unused_port();
    // This is the whole environment of the service: execve passes nothing on from the test
    // process.
    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", "/usr/bin:/bin"},
        {"TARNIXER_SYSROOT", root()},
        {"TARNIXER_LOCAL_WEB_PORT", std::to_string(port_)},
        {"TARNIXER_WEBCONSOLE_TARNIXER", STANDIN_CHILD},
        {"TARNIXER_WEB_GUI_DIR", gui()},
    };
    // A caller's value takes the place of the default, so no name appears twice. port_ does not
    // follow an override of the port variable; a fixed port belongs in options.port.
    for (auto& [k, v] : options.env) {
        bool replaced = false;
        for (auto& kv : env)
            if (kv.first == k) kv.second = v, replaced = true;
        if (!replaced) env.emplace_back(k, v);
    }
    std::vector<std::string> env_text, argv_text = {options.program};
    for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    // These arrays point into env_text and argv_text, which must not change or go away before
    // execve. All of it is built before the fork, leaving the child only system calls to make.
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    for (auto& a : argv_text) argv.push_back(a.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    std::string out = dir_ / "console.txt";
    std::string stdout_path = dir_ / "stdout.txt";
    std::string work = cwd();

    pid_ = ::fork();
    if (pid_ == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fd_out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and stdio buffers copied from the test process. 120 means
        // a failed open or chdir, 121 a failed execve.
        if (fd < 0 || fd_out < 0 || ::chdir(work.c_str()) != 0) ::_exit(120);
        ::dup2(fd_out, 1);
        ::dup2(fd, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(121);
    }
    bool ready = wait_for([&] {
        int status = 0;
        // Noticing an early exit here reports the service's own output at once instead of waiting
        // out the timeout.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("webconsole ended at start: " + slurp(out) + slurp(stdout_path));
        }
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(1);
        // Any HTTP answer counts as ready, whatever its status, so a service that refuses the
        // request for lack of a key passes as well.
        return static_cast<bool>(c.Get("/ready-probe"));
    });
    if (!ready) throw std::runtime_error("webconsole did not answer: " + slurp(out));
}

Service::~Service() {
    // The guard matters because kill with -1 would signal every process it may. Waiting for the
    // exit means the service is gone before dir_ is destroyed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string Service::log() const { return slurp(root() + "/tmp/orvane_tarnixer.log"); }

std::string Service::standard_output() const { return slurp(dir_ / "stdout.txt"); }

httplib::Client Service::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    return c;
}

httplib::Result Service::get(const std::string& path) const { return client().Get(path); }

httplib::Result Service::post(const std::string& path, const std::string& body, const std::string& type) const {
    return client().Post(path, body, type);
}

tool::fs::Fd connect_loopback(int port) {
    tool::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

std::string Service::raw_get(const std::string& target) const {
    const tool::fs::Fd fd = connect_loopback(port_);
    if (!fd) throw std::runtime_error("cannot connect");
    // The target goes out unescaped, unlike a path given to the HTTP client. "Connection: close"
    // makes the server end the stream, which is what ends the read loop below.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("cannot send");
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    return answer;
}

Json Service::get_json(const std::string& path) const {
    auto res = get(path);
    if (!res) throw std::runtime_error("no answer to GET " + path);
    // Only the HTTP status is checked; a "code" inside the body is left to the caller.
    if (res->status != 200) throw std::runtime_error("GET " + path + ": HTTP " + std::to_string(res->status));
    return tool::json_loads(res->body);
}

Json Service::post_json(const std::string& path, const Json& body) const {
    auto res = post(path, tool::json_dumps(body));
    if (!res) throw std::runtime_error("no answer to POST " + path);
    if (res->status != 200) throw std::runtime_error("POST " + path + ": HTTP " + std::to_string(res->status));
    return tool::json_loads(res->body);
}

// Runs every statement in the text in turn and gathers their rows in one array, so two SELECTs of
// one row each give two rows. An INSERT adds none. An error throws, but statements already
// completed stay in effect.
Json Service::sql(const std::string& statement) const {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path().c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open store");
    // The running service uses the same file, so a lock it holds is waited for up to 5 seconds
    // before it counts as an error.
    sqlite3_busy_timeout(db, 5000);
    Json rows = Json::array();
    sqlite3_stmt* st = nullptr;
    const char* tail = statement.c_str();
    while (*tail) {
        if (sqlite3_prepare_v2(db, tail, -1, &st, &tail) != SQLITE_OK) {
            std::string msg = sqlite3_errmsg(db);
            sqlite3_close(db);
            throw std::runtime_error(msg);
        }
        // Trailing blanks or a comment compile to no statement at all.
        if (!st) break;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            Json row = Json::array();
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                switch (sqlite3_column_type(st, i)) {
                    case SQLITE_NULL: row.push_back(nullptr); break;
                    case SQLITE_INTEGER: row.push_back(static_cast<std::int64_t>(sqlite3_column_int64(st, i))); break;
                    // Everything else comes back as a string, reals included: 1.5 gives "1.5".
                    default: row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
                }
            }
            rows.push_back(row);
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            std::string msg = sqlite3_errmsg(db);
            sqlite3_close(db);
            throw std::runtime_error(msg);
        }
    }
    sqlite3_close(db);
    return rows;
}

// Finds direct children only, by parent pid. Zombies are in the list too, so an empty list means
// that all have been reaped.
std::vector<pid_t> Service::children(int* zombies) const {
    std::vector<pid_t> out;
    if (zombies) *zombies = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        pid_t p = std::atoi(e->d_name);
        if (p <= 0) continue;
        std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
        // The command name stands in parentheses and may itself hold spaces or a ")", so fields
        // are counted from the last one. In "71 (a) b) S 40 ..." the state is 2 characters after
        // it and the parent pid starts 4 after.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        char state = stat[close + 2];
        pid_t ppid = std::atoi(stat.c_str() + close + 4);
        if (ppid != pid_) continue;
        out.push_back(p);
        if (zombies && state == 'Z') ++*zombies;
    }
    ::closedir(d);
    return out;
}

bool Service::wait_for(const std::function<bool()>& done, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, so a condition met during the final sleep still counts and a wait of 0
    // seconds still checks once.
    return done();
}

Json child_record(const Service& s, const std::string& task_id) {
    std::string path = s.report_dir() + "/" + task_id + ".record.json";
    if (!Service::wait_for([&] { return std::filesystem::exists(path) && !slurp(path).empty(); }))
        throw std::runtime_error("no child record for " + task_id);
    // The file can be seen half written, so this gives it up to 2 seconds to end in a brace; the
    // text is parsed afterwards either way.
    Service::wait_for([&] { return !slurp(path).empty() && slurp(path).back() == '}'; }, 2);
    return tool::json_loads(slurp(path));
}

}  // namespace webtest
