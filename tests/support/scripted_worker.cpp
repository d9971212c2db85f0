// A stand-in for vidadizuruvu-worker that serves as the real one does (--serve) and runs, for
// each request, the shell script beside it named after it with ".sh" added: the script gets the
// request's arguments and environment, and its exit, output and error are the answer.
#include <unistd.h>

#include <string>
#include <vector>

#include "vidadizuruvu/serve_internal.hpp"

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "--serve") return 2;
    const std::string script = std::string(argv[0]) + ".sh";
    return vidadizuruvu::serve(0, [&](const std::vector<std::string>& args) {
        std::vector<char*> cargv{const_cast<char*>(script.c_str())};
        for (const std::string& a : args) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        ::execv(script.c_str(), cargv.data());
        return 127;
    });
}
