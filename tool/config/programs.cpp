/*
 * Picks the file to start for a helper program of the project and returns its path, or the bare
 * name when no place has it. project_program stops at the first hit, with runnable as the test for
 * files on disk; a setting is returned untested. The two functions at the end only pair a program
 * name with its setting.
 */
#include "tool/config/programs.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"
#include "tool/fs/trusteddir.hpp"

namespace tool::settings {

namespace {
// A folder can pass access() too, since its execute bit means search permission; the isfile test
// rules that out.
bool runnable(const std::string& file) { return ospath::isfile(file) && ::access(file.c_str(), X_OK) == 0; }
}  // namespace

std::string project_program(std::string_view name, std::string_view setting, bool from_working_dir) {
    std::string set = value(setting, "");
    if (!set.empty()) return set;
    std::string file(name);
    if (from_working_dir) {
        char buf[PATH_MAX];
        if (::getcwd(buf, sizeof buf)) {
            std::string here = ospath::join(buf, file);
            // Only a program that no other user can have put there or changed: a service
            // started in someone else's folder would run their file as its own user.
            if (runnable(here)) {
                if (fs::program_kept_from_others(buf, here)) return here;
                if (first_time("passed over " + here))
                    std::fputs(("warning: " + here +
                                " is not run: another user may have put it there or changed "
                                "it (it and its folder must be the running user's or root's, writable by no one "
                                "else)\n")
                                   .c_str(),
                               stderr);
            }
        }
    }
    const std::string dir = program_dir();
    if (dir.empty()) return file;
    if (std::string beside = ospath::join(dir, file); runnable(beside)) return beside;
    // For a program running from /b/bin the trees are /b/bin, then /b. With koji, each build tree
    // offers <tree>/koji, then <tree>/koji/koji; where the first is a folder, runnable rejects it
    // and the second is tried.
    for (const std::string& tree : {dir, ospath::dirname(dir)}) {
        if (!is_build_tree(tree)) continue;
        for (const std::string& below : {ospath::join(tree, file), ospath::join(tree, file, file)})
            if (runnable(below)) return below;
    }
    return file;
}

std::string koji_client() { return project_program("koji", "KOJI_CLIENT"); }

std::string ksymcheck_program() { return project_program("ksymcheck", "KSYMCHECK"); }

}  // namespace tool::settings
