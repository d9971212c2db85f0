#pragma once
// What the parts of the package reader share among themselves; not for other modules.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "tool/base/pyitem.hpp"

namespace ovdata::detail {

// Limits librpm applies as well: a header larger than these is damaged, not merely big.
inline constexpr int64_t kMaxIndexEntries = 0xffff;
inline constexpr int64_t kMaxStoreSize = 0x0fffffff;

inline const std::string kClosedMessage = "I/O operation on closed file.";

/// One header entry's value; byte strings become texts where valid UTF-8 when `as_text`.
Json decode_entry(int64_t typ, int64_t offset, int64_t count, std::string_view store, bool as_text);
/// Raises what decode_entry raises for the entry, without building its value.
void check_entry(int64_t typ, int64_t offset, int64_t count, std::string_view store);

/// Reads one header from the stream's current position (see read_a_header); nothing decoded.
RawHeader read_raw_header(ByteStream& fo);

/// Reads until `n` bytes are in `buf` or the stream ends; returns how many arrived.
size_t read_full(ByteStream& fo, char* buf, size_t n);

/// The decompressed payload that begins at `start` of `file`, by the header's compressor.
std::shared_ptr<ByteStream> open_payload(const std::shared_ptr<ByteStream>& file, int64_t start,
                                         const Json& compression);

/// Walks a newc archive from the stream's current position into `list` and `dict`. An archive
/// that ends before its trailer, an empty one too, fails as a truncated payload does (EOFError).
void list_archive(const std::shared_ptr<ByteStream>& payload, const std::string& package_name,
                  std::vector<FileHolderPtr>& list, std::unordered_map<std::string, FileHolderPtr>& dict);

std::string last_component(const std::string& p);

}  // namespace ovdata::detail
