// Turns a folder into a small tmpfs, runs a program and lists what the program left there. Meant
// to run in a mount namespace of its own (`unshare -rm tmpfs_run ...`), so a full disk needs no
// root and goes away with the run:
//   tmpfs_run DIR BYTES PROGRAM ARGS...
// After the program ends, one line "LEFT <path below DIR>" per entry; the exit status is the
// program's (128 + N when signal N ended it). With TMPFS_RUN_KEEP=FOLDER in the environment,
// what is left is copied there too (cp -a), to be looked at after the tmpfs is gone.
#include <ftw.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string root;

int print_entry(const char* path, const struct stat*, int, struct FTW*) {
    if (root != path) std::printf("LEFT %s\n", path + root.size() + 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tmpfs_run DIR BYTES PROGRAM ARGS...\n");
        return 2;
    }
    root = argv[1];
    const std::string options = std::string("size=") + argv[2];
    if (::mount("tmpfs", argv[1], "tmpfs", 0, options.c_str()) != 0) {
        std::fprintf(stderr, "tmpfs_run: mount %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[3], argv + 3);
        std::fprintf(stderr, "tmpfs_run: %s: %s\n", argv[3], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::nftw(argv[1], print_entry, 16, FTW_PHYS);
    std::fflush(stdout);
    if (const char* keep = std::getenv("TMPFS_RUN_KEEP")) {
        const std::string from = root + "/.";
        const pid_t cp = ::fork();
        if (cp == 0) {
            ::execl("/bin/cp", "cp", "-a", from.c_str(), keep, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int cp_status = 0;
        while (::waitpid(cp, &cp_status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(cp_status) || WEXITSTATUS(cp_status) != 0) std::fprintf(stderr, "tmpfs_run: cp failed\n");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
