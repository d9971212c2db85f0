// Without arguments: prints the outside programs the settings pick for a program in this probe's
// folder. With "program NAME SETTING cwd|nocwd": prints the project program the lookup picks. With "whole|given MOST
// FALLBACK NAME...": prints, for each setting, what whole() and whole_given() take of it ("none" for no value), read
// first by the one named, then over and over from several threads as bounds are read at every query.
#include <atomic>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tool/config/programs.hpp"
#include "tool/config/settings.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cout << tool::settings::ksymcheck_program() << "\n" << tool::settings::koji_client() << "\n";
        return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "program") {
        std::cout << tool::settings::project_program(argv[2], argv[3], std::string(argv[4]) == "cwd") << "\n";
        return 0;
    }
    if (argc < 5) return 2;
    const std::string mode = argv[1];
    const unsigned long long most = std::stoull(argv[2]), fallback = std::stoull(argv[3]);
    for (int a = 4; a < argc; ++a) {
        const std::string name = argv[a];
        auto read = [&] {
            const auto whole = tool::settings::whole(name, fallback, most);
            return std::pair(whole, tool::settings::whole_given(name, most));
        };
        if (mode == "given") tool::settings::whole_given(name, most);
        const auto first = read();
        std::atomic<bool> same = true;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 100; ++i)
                    if (read() != first) same = false;
            });
        for (auto& t : threads) t.join();
        if (!same) return 1;
        std::cout << first.first << " " << (first.second ? std::to_string(*first.second) : "none") << "\n";
    }
    return 0;
}
