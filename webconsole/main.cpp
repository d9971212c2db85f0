// webconsole: the local web service that runs package-check tasks.
#include "tool/start/startup.hpp"
#include "webconsole/app_internal.hpp"

int main(int argc, char** argv) { return tool::run_program(argc, argv, webconsole::run); }
