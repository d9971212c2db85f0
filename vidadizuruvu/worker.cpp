// vidadizuruvu-worker OLD_SO OLD_DEBUG_ROOT NEW_SO NEW_DEBUG_ROOT [--symbols-only]
// vidadizuruvu-worker --serve
// One comparison per process: libabigail aborts on some malformed DWARF, and that must end only
// this process, never the program that asked. The answer is the record's JSON text on standard
// output; --symbols-only compares the ELF symbol tables without opening any DWARF. With --serve
// the worker stays and forks such a process per request read from its standard input (see
// serve.hpp), so the library is loaded and bound once, not once per comparison.
#include <elfutils/libdwfl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "tool/base/pyjson.hpp"
#include "vidadizuruvu/abicompare_internal.hpp"
#include "vidadizuruvu/landlock_internal.hpp"
#include "vidadizuruvu/serve_internal.hpp"

extern char** environ;

namespace {

/// Every DEBUGINFOD_* variable gone from this process: libdw's download client, which it loads by
/// itself, never asks a server nor writes its cache, whoever started the worker and with
/// whatever environment a request brings.
void without_debuginfod() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "DEBUGINFOD_", 11) == 0) names.emplace_back(*e, std::strcspn(*e, "="));
    for (const std::string& name : names) ::unsetenv(name.c_str());
}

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

/// One comparison with the worker's arguments (the program name not among them).
int compare(const std::vector<std::string>& args) {
    try {
        without_debuginfod();
        const bool symbols_only = args.size() == 5 && args[4] == "--symbols-only";
        if (args.size() != 4 && !symbols_only) {
            std::string usage =
                "usage: vidadizuruvu-worker OLD_SO OLD_DEBUG_ROOT NEW_SO NEW_DEBUG_ROOT [--symbols-only]\n";
            ssize_t ignored = ::write(2, usage.data(), usage.size());
            (void)ignored;
            return 2;
        }
        // The libraries are loaded and bound: from here on the comparison reads the two objects
        // and the packages of their debug roots, and writes nothing but its answer (what libdw
        // would load later, its download client, it does without).
        try {
            vidadizuruvu::landlock::restrict_comparison(args[0], args[1], args[2], args[3], symbols_only);
        } catch (const std::system_error& e) {
            return answer(vidadizuruvu::failure_record(std::string("cannot confine the comparison: ") + e.what()));
        }
        // The process ends with its answer: libabigail's objects are left to the kernel.
        return answer(vidadizuruvu::compare_objects(args[0], args[1], args[2], args[3], symbols_only,
                                                    [](const tool::Json& record) { ::_exit(answer(record)); }));
    } catch (const std::exception& e) {
        return answer(vidadizuruvu::failure_record(std::string("libabigail failed: ") + e.what()));
    } catch (...) {
        return answer(vidadizuruvu::failure_record("libabigail failed"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        without_debuginfod();
        if (argc == 2 && std::string(argv[1]) == "--serve") {
            // libdw loads its download client (and its TLS stack) at its first look for split
            // debug information, and that client's first start initialises libcurl and OpenSSL:
            // both done once here, or every forked child would do them again. Nothing is
            // downloaded; without the client libdw simply does without.
            static const Dwfl_Callbacks callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                                     dwfl_offline_section_address, nullptr};
            if (Dwfl* dwfl = dwfl_begin(&callbacks)) {
                dwfl_get_debuginfod_client(dwfl);
                dwfl_end(dwfl);
            }
            return vidadizuruvu::serve(0, compare);
        }
        return compare(std::vector<std::string>(argv + 1, argv + argc));
    } catch (...) {
        return 3;
    }
}
