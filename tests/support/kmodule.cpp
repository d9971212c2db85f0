/*
 * Writes a C file with one array entry per symbol, has gcc compile it into the object, and renders
 * the same list as tab-separated text. A failing tool is recorded as a test expectation, so the
 * path is returned even then.
 */
#include "support/kmodule.hpp"

#include <gtest/gtest.h>

#include "support/tempdir.hpp"
#include "tool/command.hpp"

namespace testsupport {

std::string build_kernel_module(const std::vector<KernelSymbol>& syms, const std::string& dir,
                                const std::string& name) {
    std::string c = "struct modversion_info { unsigned long crc; char name[56]; };\n"
                    "__attribute__((section(\"__versions\"), used, aligned(8)))\n"
                    "static const struct modversion_info versions[] = {\n";
    // The CRC text is pasted in as a C literal: "0x0000002a" becomes 0x0000002aUL.
    for (const auto& s : syms) c += "  {" + s.crc + "UL, \"" + s.name + "\"},\n";
    // A placeholder keeps the array from being empty; it goes away with the section below.
    if (syms.empty()) c += "  {0, \"\"},\n";
    c += "};\n";
    std::string src = dir + "/" + name + ".c", ko = dir + "/" + name;
    write_file(src, c);
    auto r = tool::run_process({"gcc", "-c", "-x", "c", src, "-o", ko});
    EXPECT_EQ(r.status, 0) << r.err;
    if (syms.empty()) {
        // No versioned symbol at all: drop the section again.
        auto s = tool::run_process({"objcopy", "--remove-section=__versions", ko});
        EXPECT_EQ(s.status, 0) << s.err;
    }
    return ko;
}

std::string symvers_text(const std::vector<KernelSymbol>& syms) {
    std::string s;
    for (const auto& x : syms) s += x.crc + "\t" + x.name + "\tvmlinux\tEXPORT_SYMBOL\t\n";
    return s;
}

}  // namespace testsupport
