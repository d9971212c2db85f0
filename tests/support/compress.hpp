#pragma once
// Compressed forms of test data, as the formats the readers under test take.
#include <cstdint>
#include <string>

namespace testsupport {

/// A gzip member of `data` at deflate `level`.
std::string gzip(const std::string& data, int level = 6);
std::string bzip2(const std::string& data);
std::string xz(const std::string& data);
/// An xz stream of `data` in blocks of `block` bytes, as rpm writes with several threads; one
/// block when 0.
std::string xz_bytes(const std::string& data, uint64_t block);
/// A legacy .lzma (LZMA_Alone) stream of `data` at `preset`.
std::string lzma_alone(const std::string& data, uint32_t preset = 6);
std::string zstd(const std::string& data);
/// A zlib stream (RFC 1950) of `data`.
std::string zlib_stream(const std::string& data);

}  // namespace testsupport
