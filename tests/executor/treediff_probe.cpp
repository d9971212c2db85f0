// Starts as every program does with the file comparison linked in, then prints the unit-file
// settings it will compare, one per line.
#include <string>

#include "executor/treediff.hpp"
#include "tool/command.hpp"
#include "tool/start/startup.hpp"

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int, char**) {
        std::string text = "settings:";
        for (const std::string& word : executor::service_key_words()) text += " " + word;
        tool::print_line(text);
        return 0;
    });
}
