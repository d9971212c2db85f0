// A tiny program for the logger tests: start-up as every program does, then log a few records.
#include <string>

#include "tool/logger.hpp"
#include "tool/start/startup.hpp"

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        std::string tag = argc > 1 ? argv[1] : "x";
        tool::logger().debug("debug " + tag);
        tool::logger().info("info " + tag);  // line 11
        tool::logger().error("中文 " + tag);
        return 0;
    });
}
