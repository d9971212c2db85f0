#pragma once
// The kernel's own fence around a comparison (Landlock, Linux 5.13 and later). confine.hpp
// decides what the libraries' exported open calls reach; everything else they do (the C
// library's internal opens, opendir and fts, openat below a folder already open, any write)
// passes it. Once a comparison child is restricted here, the kernel refuses every route to a file
// outside what the comparison was given, whichever call takes it. Where the kernel has no
// Landlock, nothing changes and confine.hpp alone stands.
#include <string>
#include <vector>

namespace vidadizuruvu::landlock {

/// The Landlock ABI version of the running kernel; 0 where it has none (older than 5.13, or
/// not enabled at boot).
int abi_version();

/// What a restricted process may still open.
struct Reading {
    std::vector<std::string> files;  // opened for reading as they are (the objects compared)
    std::vector<std::string> trees;  // files read and folders listed anywhere below (package roots)
};

/// Restricts this process and its future children for good: no new privileges, then, where the
/// kernel has Landlock, files opened for reading only as `reading` says, and nothing written,
/// truncated, made, removed, renamed, linked or executed anywhere; descriptors already open (the
/// pipes the answer goes to) stay as they are. With ABI 4 and later TCP sockets neither bind nor
/// connect; with ABI 6 and later no abstract socket or signal reaches a process outside.
/// A path that does not exist is left out (opening it fails as before). Returns the ABI version
/// enforced, 0 without Landlock; std::system_error when the kernel has it and refuses.
int restrict_to(const Reading& reading);

/// restrict_to for the comparison of `old_so` with `new_so` that a worker is asked for: the two
/// objects, and unless `symbols_only` the packages their debug roots belong to
/// (confine::package_root; "" for none).
int restrict_comparison(const std::string& old_so, const std::string& old_debug_root, const std::string& new_so,
                        const std::string& new_debug_root, bool symbols_only);

}  // namespace vidadizuruvu::landlock
