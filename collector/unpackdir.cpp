#include "collector/unpackdir.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <string_view>

#include "tool/cachefill.hpp"
#include "tool/exception.hpp"
#include "tool/fileio.hpp"
#include "tool/interrupt.hpp"
#include "tool/ospath.hpp"
#include "tool/safetree.hpp"

namespace collector {
namespace {

constexpr size_t kRandomLength = 8;
constexpr std::string_view kLockSuffix = ".lock";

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
                                             const std::string& suffix, bool claimed) {
    size_t limit = name_limit(parent);
    const size_t tail = kRandomLength + suffix.size() + (claimed ? kLockSuffix.size() : 0);
    std::string head = prefix;
    if (head.size() + tail > limit) head = cut_utf8(head, limit > tail ? limit - tail : 0);
    for (int attempt = 0;; ++attempt) {
        std::string path = tool::ospath::join(parent, head + random_part() + suffix);
        std::unique_ptr<tool::FileLock> claim;
        if (claimed) {
            // The lock comes first: a tree never exists unclaimed for reclaim() to misjudge.
            // A name already taken by another tree or its lock file is left to that tree.
            const std::string lock_path = path + std::string(kLockSuffix);
            claim = tool::ospath::lexists(lock_path) || tool::ospath::lexists(path)
                        ? nullptr
                        : std::make_unique<tool::FileLock>(lock_path, 0);
            if (!claim || !claim->locked()) {
                if (attempt >= 100) throw tool::OSError(EEXIST, path);
                continue;
            }
        }
        if (::mkdir(path.c_str(), 0700) == 0) return std::unique_ptr<UnpackDir>(new UnpackDir(path, std::move(claim)));
        int err = errno;
        if (claim) ::unlink(claim->path().c_str());
        if (err != EEXIST || attempt >= 100) throw tool::OSError(err, path);
    }
}

std::vector<std::string> UnpackDir::reclaim(const std::string& parent, const std::string& suffix) {
    std::vector<std::string> removed;
    std::vector<std::string> names;
    try {
        names = tool::list_dir(parent);
    } catch (const tool::OSError&) {
        return removed;  // nothing to reclaim where nothing can be listed
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!name.ends_with(suffix)) continue;
        const std::string path = tool::ospath::join(parent, name);
        const std::string lock_path = path + std::string(kLockSuffix);
        if (!tool::ospath::isdir(path) || tool::ospath::islink(path) || !tool::ospath::lexists(lock_path)) continue;
        try {
            tool::FileLock lock(lock_path, 0);
            if (!lock.locked()) continue;  // its run is alive
            tool::remove_tree(path);
            ::unlink(lock_path.c_str());
            removed.push_back(path);
        } catch (const std::exception&) {
            // What cannot be reclaimed now stays for a later run.
        }
    }
    return removed;
}

UnpackDir::UnpackDir(std::string path, std::unique_ptr<tool::FileLock> claim)
    : path_(std::move(path)),
      claim_(std::move(claim)),
      guard_(std::make_unique<tool::interrupt::RemoveOnInterrupt>(path_)) {
    if (claim_) claim_guard_ = std::make_unique<tool::interrupt::RemoveOnInterrupt>(claim_->path());
}

UnpackDir::~UnpackDir() {
    try {
        tool::remove_tree(path_);
        // The lock file goes only with its tree: a tree left behind stays claimed by it.
        if (claim_ && !tool::ospath::lexists(path_)) ::unlink(claim_->path().c_str());
    } catch (...) {
        // Removal is best effort: a half-removed temporary tree must not fail the caller.
    }
}

}  // namespace collector
