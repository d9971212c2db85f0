// The tarnixer program.
#include <string>
#include <vector>

#include "cmdhub.hpp"
#include "local_web/webclient.hpp"
#include "tool/startup.hpp"

int main(int argc, char** argv) {
    local_web::keep_task_lock_to_this_process();
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        return cmdhub::main(std::vector<std::string>(argv + 1, argv + argc));
    });
}
