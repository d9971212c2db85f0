#pragma once
// The owners of entries and processes on a shared machine, as refusals name them.
#include <sys/types.h>

#include <string>

#include "tool/exception.hpp"

namespace tool::fs {

/// The user's name from the password database, else "uid N".
std::string user_name(uid_t uid);

/// "<name> (uid N)": the owner of an entry or a process, as refusals name it.
std::string user_text(uid_t uid);

/// An entry that is there but is not used, for a reason an errno alone does not tell (whose
/// it is, what it is): "[Errno N] description: 'path': <note>".
class RefusedEntry : public OSError {
public:
    RefusedEntry(int err, const std::string& path, const std::string& note);
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace tool::fs
