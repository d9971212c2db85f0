/*
 * Computes message digests with OpenSSL's EVP interface, for data handed over in pieces or for a
 * file. file_hex_digest opens the file and fd_hex_digest feeds it block by block to a Hasher.
 * Reading problems give an empty result, whereas an unknown type or an OpenSSL failure throws.
 */
#include "tool/formats/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "tool/base/pytext.hpp"
#include "tool/fs/regular.hpp"

namespace tool {

namespace {

// The one table of accepted names; null means unknown, and both known() and the constructor rely
// on that.
const EVP_MD* digest_of(std::string_view type_text) {
    const std::string type = ascii_lower(type_text);
    if (type == "sha256") return EVP_sha256();
    if (type == "sha512") return EVP_sha512();
    if (type == "sha384") return EVP_sha384();
    if (type == "sha224") return EVP_sha224();
    if (type == "sha1" || type == "sha") return EVP_sha1();
    if (type == "md5") return EVP_md5();
    return nullptr;
}

[[noreturn]] void fail() { throw std::runtime_error("the message digest could not be computed"); }

}  // namespace

bool Hasher::known(std::string_view type) { return digest_of(type) != nullptr; }

Hasher::Hasher(std::string_view type) : ctx_(nullptr) {
    const EVP_MD* md = digest_of(type);
    if (!md) throw std::invalid_argument("unknown digest type: " + std::string(type));
    ctx_ = EVP_MD_CTX_new();
    if (!ctx_ || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
        // A constructor that throws gets no destructor call, so the context is freed here; freeing
        // null does nothing.
        EVP_MD_CTX_free(ctx_);
        fail();
    }
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

void Hasher::update(std::string_view piece) {
    if (EVP_DigestUpdate(ctx_, piece.data(), piece.size()) != 1) fail();
}

std::string Hasher::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &n) != 1) fail();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        // High half first: byte 0xaf becomes "af".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::optional<std::string> file_hex_digest(const std::string& path, std::string_view type) {
    const fs::Fd fd = fs::open_regular(path);
    if (!fd) return std::nullopt;
    return fd_hex_digest(fd.get(), type);
}

std::optional<std::string> fd_hex_digest(int fd, std::string_view type) {
    // Rewinds because the descriptor may have been read before. One that cannot seek, such as a
    // pipe, gives nothing.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    Hasher h(type);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    return h.hex_digest();
}

}  // namespace tool
