// Takes SIGTERM while the run's registered tree is being removed, then asks the report writer
// for a report folder, as a pair's report that was already under way would:
//   writer_interrupt_probe TREE FOLDER
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "result/report/outcomewriter.hpp"
#include "tool/process/interrupt.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    tool::interrupt::install();
    tool::interrupt::RemoveOnInterrupt tree(argv[1]);
    ::kill(::getpid(), SIGTERM);
    while (!tool::interrupt::interrupted()) ::sched_yield();
    tool::Json doc = tool::Json::object();
    const std::string folder = argv[2];
    result::report::ReportGenerator(doc, folder + "/detail/x/x.json", folder + "/detail/x/x.html")._check_param_valid();
    return 0;
}
