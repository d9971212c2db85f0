#include "collector/unpackdir.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string_view>

#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/claimeddir.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/names.hpp"
#include "tool/process/interrupt.hpp"
#include "tool/process/orderedtasks.hpp"

namespace collector {
namespace {

constexpr size_t kRandomLength = 8;
constexpr std::string_view kLockSuffix = ".lock";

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
        std::string path = tool::ospath::join(parent, head + tool::fs::random_name(kRandomLength) + suffix);
        if (claimed) {
            // The lock comes first: a tree never exists unclaimed for reclaim() to misjudge.
            // A name already taken by another tree or its lock file is left to that tree.
            if (auto claim = tool::fs::ClaimedDir::claim(path, tool::fs::LockName::appended, 0700, 0))
                return std::unique_ptr<UnpackDir>(new UnpackDir(path, std::move(claim)));
            if (attempt >= 100) throw tool::OSError(EEXIST, path);
            continue;
        }
        if (::mkdir(path.c_str(), 0700) == 0) return std::unique_ptr<UnpackDir>(new UnpackDir(path, nullptr));
        int err = errno;
        if (err != EEXIST || attempt >= 100) throw tool::OSError(err, path);
    }
}

std::vector<std::string> UnpackDir::reclaim(const std::string& parent, const std::string& suffix) {
    return tool::fs::sweep_dead_claims(
        parent, tool::fs::LockName::appended, [&suffix](std::string_view n) { return n.ends_with(suffix); },
        tool::fs::DeadFolder::whole_tree);
}

UnpackDir::UnpackDir(std::string path, std::unique_ptr<tool::fs::ClaimedDir> claim)
    : path_(std::move(path)), claim_(std::move(claim)) {
    // An interrupted run removes the tree too; a claimed tree is the claim's.
    if (!claim_) guard_ = std::make_unique<tool::interrupt::RemoveOnInterrupt>(path_);
}

namespace {

/// A tree to remove, with what must live until it is gone; the members end in the order the
/// handle's own would.
struct Doomed {
    std::string path;
    std::unique_ptr<tool::fs::ClaimedDir> claim;
    std::unique_ptr<tool::interrupt::RemoveOnInterrupt> guard;
};

void remove_doomed(const Doomed& d) {
    if (d.claim) {
        d.claim->remove_tree();  // its lock file goes only with the tree
        return;
    }
    try {
        tool::fs::remove_tree(d.path);
    } catch (...) {
        // Removal is best effort: a half-removed temporary tree must not fail the caller.
    }
}

std::mutex remover_mu;                  // guards `remover`
tool::OrderedTasks* remover = nullptr;  // the live BackgroundRemoval's, if any

/// Hands the tree to the background removal; false (and `d` untouched) when there is none or
/// it is full.
bool hand_off(Doomed& d) {
    std::lock_guard lk(remover_mu);
    if (!remover) return false;
    auto doomed = std::make_shared<Doomed>(std::move(d));
    if (remover->try_submit([doomed] {
            remove_doomed(*doomed);
            *doomed = Doomed{};  // its lock and interrupt removal end with the tree
        }))
        return true;
    d = std::move(*doomed);
    return false;
}

}  // namespace

UnpackDir::~UnpackDir() {
    Doomed d{path_, std::move(claim_), std::move(guard_)};
    if (hand_off(d)) return;
    remove_doomed(d);
}

UnpackDir::BackgroundRemoval::BackgroundRemoval(unsigned threads) {
    std::lock_guard lk(remover_mu);
    if (remover) return;  // a nested one leaves the outer in charge
    const unsigned n = std::max(1u, threads);
    try {
        pool_ = std::make_unique<tool::OrderedTasks>(n, 2 * static_cast<size_t>(n));
    } catch (...) {
        return;  // no threads: handles remove their own trees
    }
    remover = pool_.get();
}

UnpackDir::BackgroundRemoval::~BackgroundRemoval() {
    if (!pool_) return;
    {
        std::lock_guard lk(remover_mu);
        remover = nullptr;  // handles ending from now on remove their own trees
    }
    try {
        pool_->finish();  // waits until every tree handed over is removed
    } catch (...) {
        // Removal is best effort and fails nobody.
    }
}

std::uint64_t TreeRoom::for_folder(const std::string& folder) {
    if (auto given = tool::settings::whole_given("KEPT_TREE_BYTES", UINT64_MAX)) return *given;
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return 0;
    return std::min(kDefaultBytes, static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize / 4);
}

bool TreeRoom::take(std::uint64_t bytes) {
    std::uint64_t left = left_.load();
    do {
        if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes));
    return true;
}

}  // namespace collector
