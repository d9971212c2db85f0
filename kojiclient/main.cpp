// koji: our Koji command-line client (see client.hpp for the commands it answers).
#include <iostream>
#include <string>
#include <vector>

#include "kojiclient/client.hpp"
#include "tool/start/startup.hpp"

int main(int argc, char** argv) {
    return tool::run_program(
        argc, argv,
        [](int count, char** args) {
            std::vector<std::string> list(args + 1, args + count);
            int status = kojiclient::run(list, std::cout, std::cerr);
            std::cout.flush();
            return status;
        },
        tool::StartUp::none);
}
