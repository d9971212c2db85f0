#pragma once
// Who may have put or changed an entry: the tests a run makes before it trusts what another user
// could reach (a program to run, a file whose owner and mode a replacement would take over).
#include <sys/stat.h>

#include <string>

namespace tool::fs {

/// Whether the entry belongs to the user this process runs as (its effective uid).
bool owned_by_running_user(const struct stat& st);

/// Whether the entry belongs to the running user or root and neither its group nor others may
/// write to it, as OpenSSH's StrictModes asks of the files it trusts.
bool kept_from_others(const struct stat& st);

/// Whether the program `file` in the folder `dir` may be run: the folder, the file and, when
/// `file` is a link, the file it leads to and that file's folder are all kept from others.
/// False when any of them cannot be looked at.
bool program_kept_from_others(const std::string& dir, const std::string& file);

}  // namespace tool::fs
