#include "tool/start/startup.hpp"

#include <signal.h>
#include <unistd.h>

#include <vector>

#include "tool/category.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"
#include "tool/process/interrupt.hpp"
#include "tool/rpm/leveldata.hpp"

namespace tool {

namespace {
std::vector<std::function<void()>>& startup_steps() {
    static std::vector<std::function<void()>> steps;
    return steps;
}
}  // namespace

void add_startup_step(std::function<void()> step) { startup_steps().push_back(std::move(step)); }

void startup() {
    load_module_data();
    init_logger();
    category();  // the RPM object base builds the category table before any argument is read
    for (const auto& step : startup_steps()) step();
}

std::string describe_error(const std::exception& e) {
    if (auto* py = dynamic_cast<const PyError*>(&e)) return std::string(py->kind()) + ": " + py->what();
    return e.what();
}

namespace {
void write_err(const std::string& text) {
    std::string line = text + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
}
}  // namespace

int run_program(int argc, char** argv, const std::function<int(int, char**)>& body, StartUp start_up) {
    // As Python does: a write to a closed pipe or socket is an error of that write, never the
    // end of the program. Children get the default handling back when they are started.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        if (start_up == StartUp::full) startup();
    } catch (const std::exception& e) {
        write_err(describe_error(e));
        return 1;
    } catch (...) {
        write_err("unknown start-up failure");
        return 1;
    }
    int status = 1;
    try {
        status = body(argc, argv);
    } catch (const SystemExit& e) {
        status = e.code;
    } catch (const std::exception& e) {
        interrupt::stop_point();
        write_err(describe_error(e));
    } catch (...) {
        interrupt::stop_point();
        write_err("unknown error");
    }
    // An interrupted run ends by its signal once the cleanup is done.
    interrupt::stop_point();
    return status;
}

}  // namespace tool
