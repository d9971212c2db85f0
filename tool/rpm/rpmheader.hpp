#pragma once
// Package headers read through librpm. Each thread has its own transaction set per verification
// mask, so readers on pool threads never share one; librpm's configuration is read once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct headerToken_s;  // librpm's Header is `headerToken_s*`
struct rpmts_s;        // librpm's rpmts

namespace tool {

using RpmHeaderPtr = std::shared_ptr<headerToken_s>;

/// This thread's transaction set that reads with librpm's verification flags `vsflags`.
rpmts_s* thread_rpmts(uint32_t vsflags);

/// The main header of the package file at `path`, read with `vsflags`. OSError when the file
/// cannot be opened; null when librpm reads no usable header from it.
RpmHeaderPtr read_rpm_header(const std::string& path, uint32_t vsflags);

/// Every string of tag `tag` of header `h` (a `Header`) in stored order; none when it is absent.
std::vector<std::string> header_strings(headerToken_s* h, int32_t tag);

}  // namespace tool
