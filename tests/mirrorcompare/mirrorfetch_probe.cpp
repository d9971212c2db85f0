// Builds one repository metadata manager in its own process: mirrorfetch_probe REPO_URL ARCH WORK_DIR.
// Prints the opened database types; exit status 1 and the error on failure.
#include <iostream>

#include "mirrorcompare/mirrorfetch.hpp"

int main(int argc, char** argv) {
    try {
        if (argc != 4) return 2;
        mirrorcompare::RepoDataManager m(argv[1], argv[2], argv[3]);
        for (const auto& [type, c] : m.connections) std::cout << type << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << "\n";
    } catch (...) {
        std::cout << "error\n";
    }
    return 1;
}
