// A tiny program for the lock tests: takes the lock on argv[1] in one try, as a run would, and
// prints "locked" or "busy"; an error's text and status 1 otherwise.
#include <iostream>

#include "tool/fs/filelock.hpp"
#include "tool/start/startup.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        tool::fs::FileLock lock(argv[1], 0);
        std::cout << (lock.locked() ? "locked" : "busy") << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << tool::describe_error(e) << std::endl;
        return 1;
    }
}
