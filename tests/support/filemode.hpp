#pragma once
// The permission bits of a file, and the umask set for one test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace testsupport {

/// The permission bits (with setuid, setgid and sticky) of what `path` names, links followed.
inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

/// Sets the umask for one test and puts the old one back.
struct Umask {
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;
    mode_t old;
};

}  // namespace testsupport
