// The tarnixer program.
#include <string>
#include <vector>

#include "cmdhub.hpp"
#include "tool/startup.hpp"

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        return cmdhub::main(std::vector<std::string>(argv + 1, argv + argc));
    });
}
