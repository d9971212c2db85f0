// The tarnixer program: the sub-commands of cmdhub.cpp's table and the application checker's.
#include <string>
#include <vector>

#include "cmdhub.hpp"
#include "local_web/webclient.hpp"
#include "ovcheck/cli/frontend.hpp"
#include "tool/start/startup.hpp"

int main(int argc, char** argv) {
    local_web::keep_task_lock_to_this_process();
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        // Every Command built from here on carries the checker's sub-commands right after "repo".
        cmdhub::add_frontend(ovcheck::add_check_subcommands);
        return cmdhub::main(std::vector<std::string>(argv + 1, argv + argc));
    });
}
