// Stands in for `tarnixer koji` as the web service starts it: records its arguments and
// environment, writes a JSON and an HTML report into its "-o" directory and posts "running",
// "success" and one report row with the day key, as the progress client does.
// A task URL holding "exit2" ends at once with status 2 (a rejected command line);
// one holding "slow" waits a second before posting; one holding "hang" posts "running" and then
// waits for ever; one holding "gate" posts "running" and goes on once "<task_id>.go" exists in
// its "-o" directory.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool/base/pyjson.hpp"
#include "tool/config/authkey.hpp"

extern char** environ;

using tool::Json;

namespace {

// Written under a temporary name and renamed, so a reader never sees half a file.
void write(const std::string& path, const std::string& text) {
    {
        std::ofstream out(path + ".part", std::ios::binary);
        out << text;
    }
    std::rename((path + ".part").c_str(), path.c_str());
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::string out_dir, url, tag = "None";
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "-o") out_dir = args[i + 1];
        if (args[i] == "-p") url = args[i + 1];
        if (args[i] == "-tag") tag = args[i + 1];
    }
    const char* task_id = std::getenv("task_id");
    if (out_dir.empty() || !task_id) return 3;
    Json env = Json::array();
    for (char** e = environ; *e; ++e) env.push_back(*e);
    // Descriptors beyond standard error the service handed over, by number.
    Json fds = Json::array();
    for (int fd = 3; fd < 64; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
    std::filesystem::create_directories(out_dir);
    write(out_dir + "/" + task_id + ".record.json",
          tool::json_dumps(Json{{"argv", args}, {"env", env}, {"pid", ::getpid()}, {"fds", fds}}));
    if (url.find("exit2") != std::string::npos) return 2;
    if (url.find("slow") != std::string::npos) ::sleep(1);

    std::string json_name = std::string(task_id) + "-x86_64.json";
    std::string html_name = std::string(task_id) + "-x86_64.html";
    write(out_dir + "/" + json_name, tool::json_dumps(Json{{"task", task_id}}));
    write(out_dir + "/" + html_name, std::string("<html><body>report ") + task_id + "</body></html>");

    const char* port = std::getenv("TARNIXER_LOCAL_WEB_PORT");
    httplib::Client client("127.0.0.1", port ? std::atoi(port) : 5000);
    Json answers = Json::array();
    auto post = [&](const std::string& path, const Json& body) {
        auto res = client.Post(path + "?key=" + tool::calc_auth_key(), tool::json_dumps(body), "application/json");
        answers.push_back(res ? tool::json_loads(res->body) : Json("no answer"));
    };
    std::string id = task_id;
    post("/api/v1/local/task/update/" + id, Json{{"state", "running"}, {"fail_code", ""}, {"fail_reason", ""}});
    if (url.find("hang") != std::string::npos)
        for (;;) ::pause();
    if (url.find("gate") != std::string::npos)
        while (!std::filesystem::exists(out_dir + "/" + id + ".go")) ::usleep(20000);
    post("/api/v1/local/task/update/" + id, Json{{"state", "success"}, {"fail_code", ""}, {"fail_reason", ""}});
    post("/api/v1/local/report/update/" + id, Json{{"arch", "x86_64"},
                                                   {"json_file_name", json_name},
                                                   {"html_file_name", html_name},
                                                   {"compatible_result_code", "0"},
                                                   {"compatible_result_message", "兼容"},
                                                   {"tag", tag}});
    write(out_dir + "/" + id + ".answers.json", tool::json_dumps(answers));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (...) {
        return 4;
    }
}
