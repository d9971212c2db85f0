#pragma once
// The one unpacker of untrusted archives (RPM payloads, cpio, tar, zip). Every member is written
// through SafeTree: nothing lands outside the destination, nothing is written through a link,
// device nodes and FIFOs are skipped, setuid/setgid bits dropped, owners not restored. A failed
// unpack removes everything it created, and only that.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tool {

/// A failed unpack; what() says which archive and why.
class ExtractError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ExtractSummary {
    size_t written = 0;  // members written (files, directories, links)
    size_t skipped = 0;  // device nodes, FIFOs and sockets left out
    uint64_t room = 0;   // the disk room of the files and directories written, at 4 KiB blocks
};

/// Unpacks the payload of the RPM package file `package` below `dest` (created when missing),
/// as `rpm2cpio package | cpio -idm` would. Throws ExtractError.
ExtractSummary extract_rpm_payload(const std::string& package, const std::string& dest);
/// The same from the caller's open regular file `fd` (read from its start; left open), named
/// `package` in errors: what the caller opened and typed is what is unpacked.
ExtractSummary extract_rpm_payload(int fd, const std::string& package, const std::string& dest);

/// How member names that point outside the destination are treated.
struct ExtractOptions {
    /// Leading "/", "." and ".." components are dropped instead of refusing the archive.
    bool drop_parent_components = false;
    /// Symbolic links whose target leads outside the destination are left out (counted as
    /// skipped) instead of being created.
    bool skip_outward_links = false;
};

/// Unpacks any archive libarchive recognises by content (cpio, tar, zip; compressed or not).
ExtractSummary extract_archive(const std::string& archive, const std::string& dest);
ExtractSummary extract_archive(const std::string& archive, const std::string& dest, const ExtractOptions& options);
/// The same from the caller's open regular file `fd`, as extract_rpm_payload's descriptor form.
ExtractSummary extract_archive(int fd, const std::string& archive, const std::string& dest,
                               const ExtractOptions& options);

}  // namespace tool
