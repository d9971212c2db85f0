/*
 * Words uids and refusals for messages, falling back to the bare number when the password database
 * gives no name.
 */
#include "tool/fs/owners.hpp"

#include <pwd.h>

#include <vector>

namespace tool::fs {

std::string user_name(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // An unknown uid also returns 0, but with found null; pw_name points into buf, so it is copied
    // out here.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string user_text(uid_t uid) { return user_name(uid) + " (uid " + std::to_string(uid) + ")"; }

RefusedEntry::RefusedEntry(int err, const std::string& path, const std::string& note)
    : OSError(err, path), text_(std::string(OSError::what()) + ": " + note) {}

}  // namespace tool::fs
