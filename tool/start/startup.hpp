#pragma once
// Start-up shared by every program: the module data and the logger exist before any argument
// is read, and no error ever ends a program through std::terminate.
#include <functional>
#include <string>

namespace tool {

/// Loads the package data files and makes the logger, then runs the registered steps; throws
/// what went wrong.
void startup();
/// Adds a step that startup() runs after its own, in the order added. Modules that read package
/// data or bind a library when they are loaded register one from a static initializer, so a
/// program that links them fails to start without it.
void add_startup_step(std::function<void()> step);

/// The text a failure shows on standard error ("FileNotFoundError: [Errno 2] ...").
std::string describe_error(const std::exception& e);

/// Whether run_program loads the package data and makes the logger first; the programs that
/// stand on their own (ovcheck, koji) need neither.
enum class StartUp { full, none };

/// Runs `body` after start-up. A start-up failure prints its text on standard error and gives 1
/// with nothing logged; an error escaping `body` prints its text and gives 1 as well;
/// tool::SystemExit gives its code.
int run_program(int argc, char** argv, const std::function<int(int, char**)>& body, StartUp start_up = StartUp::full);

}  // namespace tool
