/*
 * Fills a set of cache files once among processes that agree on a lock: the work goes to
 * temporaries beside the targets, which are then renamed in the order given. Both
 * locked_cache_fill() forms take the exclusive lock and hand over to fill_held(), which must run
 * under it. cache_file_reached() stands apart: it takes no lock and judges a file by its size.
 */
#include "tool/repo/cachefill.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/filebeside.hpp"

namespace tool::repo {

namespace {

constexpr std::string_view kFillTag = "fill";

CacheFill fill_held(const std::vector<std::string>& files, const std::function<void(const FillFiles& temps)>& fill) {
    // The last file is committed last, so its presence means the earlier ones were renamed before
    // it.
    if (!files.empty() && ospath::lexists(files.back())) return CacheFill::present;
    for (const auto& f : files) fs::sweep_beside(f, kFillTag);
    FillFiles temps;
    size_t committed = 0;
    try {
        // 0666: the umask gives the usual mode, as a plain open() would.
        for (const auto& f : files)
            temps.push_back(std::make_unique<fs::FileBeside>(f, 0666, fs::FileBeside::Options{.tag = kFillTag}));
        fill(temps);
        // With three files and a failing third commit, committed stays at 2, so the handler
        // unlinks files 0 and 1.
        for (; committed < files.size(); ++committed) temps[committed]->commit();
    } catch (...) {
        // What is not committed goes with its FileBeside.
        for (size_t i = 0; i < committed; ++i) ::unlink(files[i].c_str());
        throw;
    }
    return CacheFill::filled;
}

}  // namespace

CacheFill locked_cache_fill(const std::string& lock_path, const std::vector<std::string>& files,
                            const std::function<void(const FillFiles& temps)>& fill) {
    fs::FileLock lock(lock_path, settings::cache_wait_seconds());
    if (!lock.locked()) return CacheFill::busy;
    return fill_held(files, fill);
}

CacheFill locked_cache_fill(fs::FileLock& lock, const std::vector<std::string>& files,
                            const std::function<void(const FillFiles& temps)>& fill) {
    if (!lock.relock(fs::FileLock::Mode::exclusive, settings::cache_wait_seconds())) return CacheFill::busy;
    CacheFill done = fill_held(files, fill);
    if (!lock.relock(fs::FileLock::Mode::shared, settings::cache_wait_seconds())) return CacheFill::busy;
    return done;
}

bool cache_file_reached(const std::string& path, long long expected) {
    auto size = [&path] {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) throw_errno(path);
        return static_cast<long long>(st.st_size);
    };
    if (size() >= expected) return true;
    // Sleeps the whole wait once rather than polling; the path is then examined anew, so a file
    // renamed onto it meanwhile counts.
    std::this_thread::sleep_for(std::chrono::duration<double>(settings::cache_wait_seconds()));
    return size() >= expected;
}

}  // namespace tool::repo
