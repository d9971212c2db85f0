#pragma once
// What a comparison may open. libdw and libabigail look for split and alternate debug files by
// path and follow every link on the way: a debug package could lead them to any file of the host
// (an absolute .build-id link, "../" past its root, a linked .build-id folder, a FIFO that blocks
// for good). This module replaces the C library's open functions in the worker, so every file
// they open for reading passes one rule:
//  - the two objects being compared are opened as given;
//  - every other path is a path of the package that the current debug root belongs to, resolved
//    by the kernel as on the installed system: an absolute path or link target starts again at
//    that package's root, ".." stops there; a path below the root is taken from the root down;
//  - only regular files are opened (without blocking), directories where a directory is asked;
//  - without a debug root nothing else is opened.
// What is refused fails as a missing file does, so the libraries go on as if it were not there.
// Outside a comparison (the serving worker) nothing is changed.
#include <string>
#include <vector>

namespace vidadizuruvu::confine {

/// From now on, files are opened only as the rule above says for reading with `debug_root`
/// ("" for none; the package root is `debug_root` without a final "/usr/lib/debug"), besides
/// the `objects` themselves. A later call replaces the earlier one.
void reading(const std::vector<std::string>& objects, const std::string& debug_root);

/// The package root of `debug_root`: without its final "/usr/lib/debug" (and trailing "/").
std::string package_root(const std::string& debug_root);

}  // namespace vidadizuruvu::confine
