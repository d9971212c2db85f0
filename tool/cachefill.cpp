#include "tool/cachefill.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "tool/exception.hpp"
#include "tool/fileio.hpp"
#include "tool/interrupt.hpp"
#include "tool/ospath.hpp"
#include "tool/settings.hpp"

namespace tool {

double cache_wait_seconds() {
    std::string v = settings::value("CACHE_WAIT_SECONDS", "10");
    char* end = nullptr;
    double s = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !std::isfinite(s) || s <= 0) return 10;
    return s;
}

FileLock::FileLock(const std::string& path, double wait_seconds) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_errno(path);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(wait_seconds);
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int err = errno;
            ::close(fd_);
            fd_ = -1;
            throw OSError(err, path);
        }
        if (clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

namespace {

// A new empty file beside `target`, named after it.
std::string reserve_temp(const std::string& target) {
    // 0666: the umask gives the usual mode, as a plain open() would.
    auto [fd, name] = create_beside(target, "fill", 0666);
    ::close(fd);
    return name;
}

}  // namespace

CacheFill locked_cache_fill(const std::string& lock_path, const std::vector<std::string>& files,
                            const std::function<void(const std::vector<std::string>& temps)>& fill) {
    FileLock lock(lock_path, cache_wait_seconds());
    if (!lock.locked()) return CacheFill::busy;
    if (!files.empty() && ospath::lexists(files.back())) return CacheFill::present;
    std::vector<std::string> temps;
    // An interrupted fill leaves no temporary behind.
    std::vector<std::unique_ptr<interrupt::RemoveOnInterrupt>> guards;
    size_t renamed = 0;
    try {
        for (const auto& f : files) {
            temps.push_back(reserve_temp(f));
            guards.push_back(std::make_unique<interrupt::RemoveOnInterrupt>(temps.back()));
        }
        fill(temps);
        for (; renamed < files.size(); ++renamed)
            if (::rename(temps[renamed].c_str(), files[renamed].c_str()) != 0) throw_errno(files[renamed]);
    } catch (...) {
        for (size_t i = 0; i < temps.size(); ++i) ::unlink((i < renamed ? files[i] : temps[i]).c_str());
        throw;
    }
    return CacheFill::filled;
}

bool cache_file_reached(const std::string& path, long long expected) {
    auto size = [&path] {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) throw_errno(path);
        return static_cast<long long>(st.st_size);
    };
    if (size() >= expected) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(cache_wait_seconds()));
    return size() >= expected;
}

}  // namespace tool
