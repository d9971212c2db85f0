// Runs OriginCompare::execute with its four arguments as a program does, in the working
// directory the test gives it.
#include "origin_compare/compare.hpp"
#include "tool/start/startup.hpp"

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        if (argc != 5) return 2;
        origin_compare::OriginCompare::execute(argv[1], argv[2], argv[3], argv[4]);
        return 0;
    });
}
