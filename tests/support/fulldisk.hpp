#pragma once
// A full disk for one piece of a test: a forked child in a mount namespace of its own (and a
// user namespace when the test does not run as root) where a folder is a small tmpfs that is
// filled to its last byte. The host's mounts never see it, and it goes with the child.
#include <functional>
#include <string>

namespace testsupport {

/// Runs `body` in a forked child where `dir` (an existing folder) is a new tmpfs: `prepare`
/// runs first, then a filler file takes every free byte, then `body`. What `body` returns comes
/// back; a failure to set the disk up returns a text starting with "setup: ", and an escaped
/// exception one starting with "escaped: ". Keep both single-threaded; what they write outside
/// `dir` stays.
std::string on_full_disk(const std::string& dir, const std::function<void()>& prepare,
                         const std::function<std::string()>& body);

/// The name of the filler file on_full_disk leaves in `dir`.
inline constexpr const char* kFullDiskFiller = ".filler";

}  // namespace testsupport
