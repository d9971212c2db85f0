// koji: our Koji command-line client (see client.hpp for the commands it answers).
#include <iostream>
#include <string>
#include <vector>

#include "kojiclient/client.hpp"

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        int status = kojiclient::run(args, std::cout, std::cerr);
        std::cout.flush();
        return status;
    } catch (...) {
        return 1;
    }
}
