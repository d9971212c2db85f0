// Runs a child in a session of its own under the interrupt handling, with a tree to remove:
//   interrupt_probe TREE
#include <string>

#include "tool/command.hpp"
#include "tool/interrupt.hpp"
#include "tool/fileio.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string tree = argv[1];
    tool::interrupt::install();
    tool::makedirs(tree + "/a/b");
    tool::write_replacing(tree + "/a/b/file", "data", 0644);
    tool::interrupt::RemoveOnInterrupt guard(tree);
    // timeout runs sleep in its own process group: only a kill of the group ends both.
    tool::run_process({"timeout", "60", "sleep", "60"});
    tool::interrupt::stop_point();
    return 0;
}
