/*
 * Fills a set of cache files once among processes that share them. Both locked_cache_fill forms
 * obtain an exclusive lock and pass to fill_held, which checks for the files, reserves
 * temporaries, runs the callback and renames the results into place. cache_wait_seconds bounds
 * each wait for a lock and sets the single pause in cache_file_reached.
 */
#include "tool/cachefill.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/interrupt.hpp"
#include "tool/ospath.hpp"
#include "tool/settings.hpp"

namespace tool {

double cache_wait_seconds() {
    std::string v = settings::value("CACHE_WAIT_SECONDS", "10");
    char* end = nullptr;
    double s = std::strtod(v.c_str(), &end);
    // The whole text must parse: "5s" stops at the s and gives 10, as do "nan", "0" and "-1".
    if (v.empty() || *end != '\0' || !std::isfinite(s) || s <= 0) return 10;
    return s;
}

namespace {

// A new empty file beside `target`, named after it.
std::string reserve_temp(const std::string& target) {
    // 0666: the umask gives the usual mode, as a plain open() would.
    auto [fd, name] = fs::create_beside(target, "fill", 0666);
    ::close(fd);
    return name;
}

// Removes the temporaries that reserve_temp made for `target` and nobody renamed: called only
// under the fill lock, when no live fill owns any.
void remove_stale_temps(const std::string& target) {
    auto [dir, base] = ospath::split(target);
    const std::string prefix = "." + base + ".fill-";
    std::vector<std::string> names;
    try {
        names = fs::list_dir(dir.empty() ? "." : dir);
    } catch (const OSError&) {
        return;  // the fill itself reports a folder it cannot use
    }
    // Exactly eight characters must follow the prefix, so files with longer or shorter endings are
    // left alone.
    for (const std::string& n : names)
        if (n.size() == prefix.size() + 8 && n.starts_with(prefix))
            ::unlink((dir.empty() ? n : dir + "/" + n).c_str());
}

CacheFill fill_held(const std::vector<std::string>& files,
                    const std::function<void(const std::vector<std::string>& temps)>& fill) {
    // The last file stands for the whole set, because it is renamed last.
    if (!files.empty() && ospath::lexists(files.back())) return CacheFill::present;
    for (const auto& f : files) remove_stale_temps(f);
    std::vector<std::string> temps;
    // An interrupted fill leaves no temporary behind.
    std::vector<std::unique_ptr<interrupt::RemoveOnInterrupt>> guards;
    size_t renamed = 0;
    try {
        for (const auto& f : files) {
            // Each name is recorded before its guard is built, so the catch block also removes it
            // if building the guard throws.
            temps.push_back(reserve_temp(f));
            guards.push_back(std::make_unique<interrupt::RemoveOnInterrupt>(temps.back()));
        }
        fill(temps);
        for (; renamed < files.size(); ++renamed)
            if (::rename(temps[renamed].c_str(), files[renamed].c_str()) != 0) throw_errno(files[renamed]);
    } catch (...) {
        // Files already renamed are removed under their final names, the rest under their
        // temporary ones. With three files and a failure on the second rename, renamed is 1, so
        // files[0], temps[1] and temps[2] go.
        for (size_t i = 0; i < temps.size(); ++i) ::unlink((i < renamed ? files[i] : temps[i]).c_str());
        throw;
    }
    return CacheFill::filled;
}

}  // namespace

CacheFill locked_cache_fill(const std::string& lock_path, const std::vector<std::string>& files,
                            const std::function<void(const std::vector<std::string>& temps)>& fill) {
    fs::FileLock lock(lock_path, cache_wait_seconds());
    if (!lock.locked()) return CacheFill::busy;
    return fill_held(files, fill);
}

CacheFill locked_cache_fill(fs::FileLock& lock, const std::vector<std::string>& files,
                            const std::function<void(const std::vector<std::string>& temps)>& fill) {
    // Going exclusive gives up the shared lock first, so another process may fill the files in
    // between; fill_held therefore looks for them again.
    if (!lock.relock(fs::FileLock::Mode::exclusive, cache_wait_seconds())) return CacheFill::busy;
    CacheFill done = fill_held(files, fill);
    if (!lock.relock(fs::FileLock::Mode::shared, cache_wait_seconds())) return CacheFill::busy;
    return done;
}

bool cache_file_reached(const std::string& path, long long expected) {
    auto size = [&path] {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) throw_errno(path);
        return static_cast<long long>(st.st_size);
    };
    if (size() >= expected) return true;
    // Sleeps the full wait once instead of polling, then measures the file again.
    std::this_thread::sleep_for(std::chrono::duration<double>(cache_wait_seconds()));
    return size() >= expected;
}

}  // namespace tool
