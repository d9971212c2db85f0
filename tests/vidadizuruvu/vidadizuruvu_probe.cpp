// vidadizuruvu_probe [OLD NEW]...: starts as every program does (the library is bound at start),
// prints "started", then compares every pair at once from a thread each and prints one line per
// pair in argument order: its retcode, or "None".
#include <string>
#include <thread>
#include <vector>

#include "tool/command.hpp"
#include "tool/startup.hpp"
#include "vidadizuruvu/binding.hpp"

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        tool::print_line("started");
        std::vector<std::string> answers(static_cast<size_t>((argc - 1) / 2));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < answers.size(); ++i)
            threads.emplace_back([&, i] {
                auto rec = vidadizuruvu::sodiff(argv[1 + 2 * i], "", argv[2 + 2 * i], "");
                answers[i] = rec ? (*rec)["retcode"].dump() : "None";
            });
        for (auto& t : threads) t.join();
        for (const auto& a : answers) tool::print_line(a);
        return 0;
    });
}
