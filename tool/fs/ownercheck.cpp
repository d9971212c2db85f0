#include "tool/fs/ownercheck.hpp"

#include <unistd.h>

#include "tool/exception.hpp"
#include "tool/ospath.hpp"

namespace tool::fs {

bool owned_by_running_user(const struct stat& st) { return st.st_uid == ::geteuid(); }

bool kept_from_others(const struct stat& st) {
    return (st.st_uid == 0 || owned_by_running_user(st)) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

bool kept_at(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && kept_from_others(st);
}

}  // namespace

bool program_kept_from_others(const std::string& dir, const std::string& file) {
    struct stat st;
    if (!kept_at(dir) || ::lstat(file.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return kept_from_others(st);
    // A link's own mode says nothing; it is only as safe as what it leads to, whose folder could
    // otherwise swap that file.
    std::string real;
    try {
        real = ospath::realpath(file);
    } catch (const OSError&) {
        return false;
    }
    return kept_at(ospath::dirname(real)) && kept_at(real);
}

}  // namespace tool::fs
