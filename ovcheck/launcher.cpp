// The `ovcheck` program: the application checker on its own, without tarnixer's start-up.
#include <string>
#include <vector>

#include "ovcheck/cli/checkrun.hpp"
#include "ovcheck/cli/options.hpp"
#include "tool/start/startup.hpp"

int main(int argc, char** argv) {
    return tool::run_program(
        argc, argv,
        [](int count, char** args) {
            ovcheck::use_check_driver();
            ovcheck::Options options(std::vector<std::string>(args + 1, args + count));
            return 0;
        },
        tool::StartUp::none);
}
