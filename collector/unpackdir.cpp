#include "collector/unpackdir.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "tool/exception.hpp"
#include "tool/interrupt.hpp"
#include "tool/ospath.hpp"
#include "tool/safetree.hpp"

namespace collector {
namespace {

constexpr size_t kRandomLength = 8;

std::string random_part() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandomLength];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            tool::throw_errno();
        }
        got += static_cast<size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
    return out;
}

/// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

size_t name_limit(const std::string& parent) {
    long limit = ::pathconf(parent.empty() ? "." : parent.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

}  // namespace

std::unique_ptr<UnpackDir> UnpackDir::create(const std::string& parent, const std::string& prefix,
                                             const std::string& suffix) {
    size_t limit = name_limit(parent);
    std::string head = prefix;
    if (head.size() + kRandomLength + suffix.size() > limit)
        head = cut_utf8(head, limit > kRandomLength + suffix.size() ? limit - kRandomLength - suffix.size() : 0);
    for (int attempt = 0;; ++attempt) {
        std::string path = tool::ospath::join(parent, head + random_part() + suffix);
        if (::mkdir(path.c_str(), 0700) == 0) return std::unique_ptr<UnpackDir>(new UnpackDir(path));
        if (errno != EEXIST || attempt >= 100) tool::throw_errno(path);
    }
}

UnpackDir::UnpackDir(std::string path)
    : path_(std::move(path)), guard_(std::make_unique<tool::interrupt::RemoveOnInterrupt>(path_)) {}

UnpackDir::~UnpackDir() {
    try {
        tool::remove_tree(path_);
    } catch (...) {
        // Removal is best effort: a half-removed temporary tree must not fail the caller.
    }
}

}  // namespace collector
