#pragma once
// A copy of the ABI-difference library beside a scripted worker (scripted_worker.cpp): the
// library serves its calls through the stand-in, which runs `script` once per comparison.
#include <filesystem>
#include <string>

#include "support/tempdir.hpp"

namespace testsupport {

/// Lays out `dir` with libvidadizuruvu.so.0 (a copy of `library`), vidadizuruvu-worker (a copy of
/// the stand-in `worker`) and its script; returns the library's path.
inline std::string scripted_library(const std::string& dir, const std::string& library, const std::string& worker,
                                    const std::string& script) {
    namespace fs = std::filesystem;
    fs::copy_file(library, dir + "/libvidadizuruvu.so.0", fs::copy_options::overwrite_existing);
    fs::copy_file(worker, dir + "/vidadizuruvu-worker", fs::copy_options::overwrite_existing);
    write_file(dir + "/vidadizuruvu-worker.sh", script, 0755);
    return dir + "/libvidadizuruvu.so.0";
}

}  // namespace testsupport
