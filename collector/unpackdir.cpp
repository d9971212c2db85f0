#include "collector/unpackdir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <climits>
#include <string_view>

#include "tool/fs/claimeddir.hpp"
#include "tool/fs/names.hpp"
#include "tool/exception.hpp"
#include "tool/fileio.hpp"
#include "tool/interrupt.hpp"
#include "tool/ospath.hpp"
#include "tool/safetree.hpp"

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
    return tool::fs::sweep_dead_claims(parent, tool::fs::LockName::appended,
                                       [&suffix](std::string_view n) { return n.ends_with(suffix); },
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
        tool::remove_tree(d.path);
    } catch (...) {
        // Removal is best effort: a half-removed temporary tree must not fail the caller.
    }
}

}  // namespace

struct UnpackDir::BackgroundRemoval::Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Doomed> queue;
    size_t limit = 0;
    bool stop = false;
    std::vector<std::thread> threads;

    void serve() {
        std::unique_lock lk(mu);
        for (;;) {
            cv.wait(lk, [&] { return stop || !queue.empty(); });
            if (queue.empty()) return;  // stopping, and every tree handed over is gone
            Doomed d = std::move(queue.front());
            queue.pop_front();
            lk.unlock();
            remove_doomed(d);
            d = Doomed{};
            lk.lock();
        }
    }
    void finish() {
        {
            std::lock_guard lk(mu);
            stop = true;
        }
        cv.notify_all();
        for (auto& t : threads) t.join();
        threads.clear();
    }
    ~Pool() { finish(); }
};

namespace {

std::mutex remover_mu;                                 // guards `remover`
UnpackDir::BackgroundRemoval::Pool* remover = nullptr;  // the live BackgroundRemoval's, if any

/// Hands the tree to the background removal; false (and `d` untouched) when there is none or
/// it is full.
bool hand_off(Doomed& d) {
    std::lock_guard lk(remover_mu);
    if (!remover) return false;
    std::lock_guard q(remover->mu);
    if (remover->queue.size() >= remover->limit) return false;
    remover->queue.push_back(std::move(d));
    remover->cv.notify_one();
    return true;
}

}  // namespace

UnpackDir::~UnpackDir() {
    Doomed d{path_, std::move(claim_), std::move(guard_)};
    if (hand_off(d)) return;
    remove_doomed(d);
}

UnpackDir::BackgroundRemoval::BackgroundRemoval(unsigned threads) {
    auto pool = std::make_unique<Pool>();
    const unsigned n = std::max(1u, threads);
    pool->limit = 2 * static_cast<size_t>(n);
    for (unsigned i = 0; i < n; ++i) {
        try {
            pool->threads.emplace_back([p = pool.get()] { p->serve(); });
        } catch (...) {
            break;  // fewer threads, or none: handles then remove their own trees
        }
    }
    if (pool->threads.empty()) return;
    std::lock_guard lk(remover_mu);
    if (remover) return;  // a nested one leaves the outer in charge (its threads end with it)
    remover = pool.get();
    pool_ = pool.release();
}

UnpackDir::BackgroundRemoval::~BackgroundRemoval() {
    if (!pool_) return;
    {
        std::lock_guard lk(remover_mu);
        remover = nullptr;  // handles ending from now on remove their own trees
    }
    delete pool_;  // waits until every tree handed over is removed
}

}  // namespace collector
