// vidadizuruvu_probe [--hold-core] [OLD NEW]...: starts as every program does (the library is bound
// at start), prints "started", then compares every pair at once from a thread each and prints one
// line per pair in argument order: its retcode, or "None". With --hold-core each thread holds a
// core of the process's budget around its call, as a worker of a pool on the budget does.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tool/command.hpp"
#include "tool/config/jobbudget.hpp"
#include "tool/start/startup.hpp"
#include "vidadizuruvu/binding.hpp"

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        tool::print_line("started");
        const bool hold = argc > 1 && std::string(argv[1]) == "--hold-core";
        char** pairs = argv + (hold ? 2 : 1);
        std::vector<std::string> answers(static_cast<size_t>((argc - (hold ? 2 : 1)) / 2));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < answers.size(); ++i)
            threads.emplace_back([&, i] {
                std::optional<tool::JobBudget::Lease> core;
                if (hold) core.emplace(tool::JobBudget::process());
                auto rec = vidadizuruvu::sodiff(pairs[2 * i], "", pairs[2 * i + 1], "");
                answers[i] = rec ? (*rec)["retcode"].dump() : "None";
            });
        for (auto& t : threads) t.join();
        for (const auto& a : answers) tool::print_line(a);
        return 0;
    });
}
