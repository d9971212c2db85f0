// Serves directories on 127.0.0.1 until SIGTERM or SIGINT:
//   serve-folder PREFIX DIR [PREFIX DIR ...]
// The first line of standard output is the port.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/httpserver.hpp"
#include "support/tempdir.hpp"

namespace testsupport {
// The server's own scratch files (its certificate) go below the temporary directory.
const std::string& test_root() {
    static const std::string root = [] {
        const char* t = std::getenv("TMPDIR");
        return std::string(t && *t ? t : "/tmp");
    }();
    return root;
}
}  // namespace testsupport

int main(int argc, char** argv) {
    try {
        if (argc < 3 || argc % 2 == 0) {
            std::cerr << "usage: serve-folder PREFIX DIR [PREFIX DIR ...]\n";
            return 2;
        }
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        testsupport::HttpServer server;
        for (int i = 1; i + 1 < argc; i += 2) server.on_folder(argv[i], argv[i + 1]);
        std::cout << server.port() << std::endl;
        int sig = 0;
        sigwait(&stop, &sig);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    } catch (...) {
        return 1;
    }
}
