#pragma once
// Temporary directories for unpacked payloads, each owned by one handle that removes the whole
// tree when it ends (read-only directories included, never reporting an error), optionally on
// background threads; claimed trees that a killed run left are reclaimed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tool {
class OrderedTasks;
namespace fs {
class ClaimedDir;
class RemoveOnInterrupt;
}  // namespace fs
}  // namespace tool

namespace collector {

class UnpackDir {
public:
    /// Creates parent/<prefix><random><suffix> (mode 0700). The prefix is shortened so the name
    /// fits the file system's name limit; the random part holds only [a-z0-9]. Fails with
    /// tool::OSError when the parent is missing or not writable.
    /// With `claimed`, the tree has a lock file beside it (its name and ".lock") that this
    /// handle holds while the tree lives, so that reclaim() elsewhere knows it is in use.
    static std::unique_ptr<UnpackDir> create(const std::string& parent, const std::string& prefix,
                                             const std::string& suffix, bool claimed = false);
    /// Removes the claimed trees below `parent` whose names end with `suffix` and whose lock no
    /// live handle holds (their process was killed), with their lock files, and such free lock
    /// files whose tree is gone; trees without a lock file stay. Returns the trees removed.
    static std::vector<std::string> reclaim(const std::string& parent, const std::string& suffix);
    ~UnpackDir();
    UnpackDir(const UnpackDir&) = delete;

    /// While one lives, a tree whose handle ends is removed on a few threads of its own, so
    /// that the thread that used it goes on (removing an unpacked payload waits on the disk for
    /// every file). At most twice as many trees as threads wait; beyond that a handle removes
    /// its tree itself, as without one. The tree keeps its lock and interrupt removal until it
    /// is gone, and the end of this object waits for every tree handed to it.
    class BackgroundRemoval {
    public:
        explicit BackgroundRemoval(unsigned threads);
        ~BackgroundRemoval();
        BackgroundRemoval(const BackgroundRemoval&) = delete;
        BackgroundRemoval& operator=(const BackgroundRemoval&) = delete;

    private:
        std::unique_ptr<tool::OrderedTasks> pool_;  // none when another one is in charge or no thread could start
    };
    UnpackDir& operator=(const UnpackDir&) = delete;

    const std::string& path() const { return path_; }

private:
    UnpackDir(std::string path, std::unique_ptr<tool::fs::ClaimedDir> claim);
    std::string path_;
    // A claimed tree's lock, interrupt removal and end; an unclaimed one's interrupt removal.
    std::unique_ptr<tool::fs::ClaimedDir> claim_;
    std::unique_ptr<tool::fs::RemoveOnInterrupt> guard_;
};

/// Disk room for unpacked trees kept from one run of their packages to the next, taken by
/// whichever thread keeps one; what is taken stays taken.
class TreeRoom {
public:
    /// The default room: the largest development packages of a release (kernel sources, Boost,
    /// Qt, LLVM), some with their debug packages, unpacked at once.
    static constexpr std::uint64_t kDefaultBytes = std::uint64_t{4} << 30;

    explicit TreeRoom(std::uint64_t bytes) : left_(bytes) {}
    /// The room the setting TARNIXER_KEPT_TREE_BYTES gives, else kDefaultBytes but at most a
    /// quarter of what the file system of `folder` has free now (nothing when that cannot be
    /// read): the trees kept leave most of the disk to the work that runs while they wait.
    static std::uint64_t for_folder(const std::string& folder);
    /// Takes `bytes` when that much is left.
    bool take(std::uint64_t bytes);

private:
    std::atomic<std::uint64_t> left_;
};

}  // namespace collector
