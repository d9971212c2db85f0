// Runs the kABI check of a kernel package `count` times, with Module.symvers replaced by a given
// text, and prints each result as one JSON line: two of these at once must each see their own.
//   ksymdiff_probe PACKAGE WORKDIR RELEASE SYMVERS_FILE COUNT
#include <cstdio>
#include <exception>
#include <string>

#include "collector/builtpkg.hpp"
#include "executor/ksymdiff.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pyjson.hpp"

int main(int argc, char** argv) {
    try {
        if (argc != 6) return 2;
        collector::BinaryRpm rpm(argv[1], argv[2]);
        rpm.run();
        const std::string symvers = tool::read_file(argv[4]);
        {
            std::FILE* out = std::fopen(rpm.get_module_file().c_str(), "wb");
            if (!out) return 3;
            std::fwrite(symvers.data(), 1, symvers.size(), out);
            std::fclose(out);
        }
        for (int i = 0, n = std::stoi(argv[5]); i < n; ++i) {
            auto result = executor::KabiCompareExecutor(rpm, nullptr).compare(argv[3]);
            std::printf("%s\n", result ? tool::json_dumps(*result).c_str() : "None");
        }
        rpm.clean();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (...) {
        return 1;
    }
}
