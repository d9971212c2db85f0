#pragma once
// Small kernel-module stand-ins for the kABI tests: an object file whose __versions section
// holds given symbol versions, laid out as the kernel build does, so `modprobe --dump-modversion`
// reads them.
#include <string>
#include <vector>

namespace testsupport {

struct KernelSymbol {
    std::string crc;  // "0x0000002a"
    std::string name;
};

/// Builds `dir`/`name` (and its C source `dir`/`name`.c) with the symbols in `syms`; with none
/// the object has no __versions section at all. Fails the current test when the tools fail.
std::string build_kernel_module(const std::vector<KernelSymbol>& syms, const std::string& dir,
                                const std::string& name = "mod.ko");

/// Symbols as a Module.symvers or reference list text (CRC, name, module, export kind).
std::string symvers_text(const std::vector<KernelSymbol>& syms);

}  // namespace testsupport
