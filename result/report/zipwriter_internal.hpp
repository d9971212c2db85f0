#pragma once
// The zip archive of a report folder, written two ways with the same bytes: libarchive member by
// member, or with the members deflated ahead on a few threads and written in order.
#include <cstdint>
#include <string>
#include <vector>

namespace result::report {

/// A file of the report and its name in the archive.
struct ZipMember {
    std::string path, name;
};

/// The files below `dir` as archive members: a folder's files first, then each subfolder in
/// turn, names sorted by bytes; unreadable folders and links to folders are left out, and so are
/// files named like one of `leave_out` at any depth.
std::vector<ZipMember> zip_members(const std::string& dir, const std::vector<std::string>& leave_out);

/// Writes `members` to `fd` with libarchive. Failures throw (tool::OSError naming the member or
/// `archive_path`).
void write_zip_library(const std::vector<ZipMember>& members, int fd, const std::string& archive_path);

/// What the threaded writer came to.
enum class ZipOutcome {
    written,
    /// The archive needs what only libarchive writes (sizes or offsets from 4 GiB on, times
    /// outside the DOS range, exactly 65,535 members); what was written to `fd` is to be dropped.
    needs_library,
};

/// Writes `members` to `fd` as write_zip_library does, deflating up to `threads` members at once.
/// What it holds in memory is bounded by bytes (a few MiB per thread), whatever the members'
/// sizes: deflated data of members ahead beyond that waits in unnamed files beside the archive.
/// Failures throw as write_zip_library's do, the first member's in archive order.
ZipOutcome write_zip_threaded(const std::vector<ZipMember>& members, int fd, const std::string& archive_path,
                              unsigned threads);

/// One member's header fields, as both its local and its central record carry them.
struct ZipHeader {
    std::string name;
    uint32_t dos_time = 0, dos_date = 0, crc = 0;
    uint64_t compressed = 0, size = 0, offset = 0;
    uint32_t mode = 0;
    int64_t mtime = 0;
};

/// Whether a member of `size` bytes gets ZIP64 sizes in its local record and data descriptor:
/// libarchive's rule, made before the data is seen.
bool zip_member_is_zip64(uint64_t size);

/// Appends the member's local record (`central` false) or central record. The local record
/// leaves the CRC and compressed size to the data descriptor.
void encode_zip_header(std::string& out, const ZipHeader& h, bool central);
/// Appends the data descriptor that follows the member's data.
void encode_zip_descriptor(std::string& out, const ZipHeader& h);

}  // namespace result::report
