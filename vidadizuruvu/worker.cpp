// vidadizuruvu-worker OLD_SO OLD_DEBUG_ROOT NEW_SO NEW_DEBUG_ROOT [--symbols-only]
// One comparison per process: libabigail aborts on some malformed DWARF, and that must end only
// this process, never the program that asked. The answer is the record's JSON text on standard
// output; --symbols-only compares the ELF symbol tables without opening any DWARF.
#include <unistd.h>

#include <exception>
#include <string>

#include "tool/pyjson.hpp"
#include "vidadizuruvu/abicompare.hpp"

namespace {

int answer(const tool::Json& record) {
    std::string text = tool::json_dumps(record);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n <= 0) return 3;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const bool symbols_only = argc == 6 && std::string(argv[5]) == "--symbols-only";
        if (argc != 5 && !symbols_only) {
            std::string usage =
                "usage: vidadizuruvu-worker OLD_SO OLD_DEBUG_ROOT NEW_SO NEW_DEBUG_ROOT [--symbols-only]\n";
            ssize_t ignored = ::write(2, usage.data(), usage.size());
            (void)ignored;
            return 2;
        }
        return answer(vidadizuruvu::compare_objects(argv[1], argv[2], argv[3], argv[4], symbols_only));
    } catch (const std::exception& e) {
        return answer(vidadizuruvu::failure_record(std::string("libabigail failed: ") + e.what()));
    } catch (...) {
        return answer(vidadizuruvu::failure_record("libabigail failed"));
    }
}
