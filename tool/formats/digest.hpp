#pragma once
// Message digests computed piece by piece (OpenSSL), named as repository metadata names them.
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tool {

class Hasher {
public:
    /// True for "sha256", "sha512", "sha384", "sha224", "sha1" (also "sha") and "md5", in any
    /// letter case.
    static bool known(std::string_view type);
    /// std::invalid_argument for a type that known() refuses.
    explicit Hasher(std::string_view type);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void update(std::string_view piece);
    /// The digest of everything given so far in lower-case hexadecimal; ends the hasher.
    std::string hex_digest();

private:
    evp_md_ctx_st* ctx_;
};

/// The digest of the file at `path` by `type` (known() types only), read in blocks; nothing when
/// the file cannot be read.
std::optional<std::string> file_hex_digest(const std::string& path, std::string_view type);
/// The same of the open file `fd`, read from its start.
std::optional<std::string> fd_hex_digest(int fd, std::string_view type);

}  // namespace tool
