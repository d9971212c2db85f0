// The `ovcheck` program: the application checker on its own, without tarnixer's start-up.
#include <csignal>
#include <string>
#include <vector>

#include "ovcheck/cli/checkrun.hpp"
#include "ovcheck/cli/options.hpp"
#include "tool/exception.hpp"
#include "tool/fileio.hpp"
#include "tool/startup.hpp"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    try {
        ovcheck::use_check_driver();
        ovcheck::Options options(std::vector<std::string>(argv + 1, argv + argc));
        return 0;
    } catch (const tool::SystemExit& e) {
        return e.code;
    } catch (const std::exception& e) {
        tool::write_all(2, tool::describe_error(e) + "\n");
        return 1;
    } catch (...) {
        tool::write_all(2, "unknown error\n");
        return 1;
    }
}
