// landlock_probe confined OLD_SO OLD_DEBUG_ROOT NEW_SO NEW_DEBUG_ROOT [ACTION ARG...]...
//   Restricts itself as a comparison child does (landlock::restrict_comparison), then takes each
//   action and prints one line for it: "ok", or the errno name it failed with. The first line is
//   the Landlock ABI version enforced. Actions:
//     read PATH          open(2) for reading and read a byte
//     fopen PATH         fopen(3) "r" and read a byte
//     opendir PATH       opendir(3) and read an entry
//     realpath PATH      realpath(3), then open what it names
//     openat-held DIR NAME   openat(2) NAME below DIR, opened before the restriction
//     write PATH  create PATH  truncate PATH  unlink PATH  mkdir PATH
//     rename FROM TO  symlink TARGET LINK  exec PROGRAM  connect PORT (TCP on 127.0.0.1)
// landlock_probe abi
//   Prints the kernel's Landlock ABI version (0 without Landlock).
// landlock_probe without-landlock PROGRAM ARG...
//   Runs PROGRAM where the kernel answers every Landlock call with ENOSYS, as one without it does.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "tool/fs/fd.hpp"
#include "vidadizuruvu/landlock_internal.hpp"

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "landlock_probe: no seccomp architecture for this machine"
#endif

int without_landlock(char** argv) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_add_rule, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_restrict_self, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        std::perror("seccomp");
        return 125;
    }
    ::execv(argv[0], argv);
    std::perror(argv[0]);
    return 126;
}

std::string outcome(bool ok) { return ok ? "ok" : strerrorname_np(errno); }

// Closing `fd` keeps the errno of the open or the read, which the line reports.
bool read_byte(tool::fs::Fd fd) {
    char c;
    return fd && ::read(fd.get(), &c, 1) >= 0;
}

int confined(int argc, char** argv) {
    if (argc < 6) return 2;
    std::vector<std::string> args(argv + 6, argv + argc);
    // Folders an action names below, opened before the restriction as a library may hold them.
    std::map<std::string, int> held;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "openat-held") held[args[i + 1]] = ::open(args[i + 1].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int abi = 0;
    try {
        abi = vidadizuruvu::landlock::restrict_comparison(argv[2], argv[3], argv[4], argv[5], false);
    } catch (const std::exception& e) {
        std::printf("cannot restrict: %s\n", e.what());
        return 1;
    }
    std::printf("abi %d\n", abi);
    for (size_t i = 0; i < args.size();) {
        const std::string& kind = args[i++];
        auto arg = [&]() { return i < args.size() ? args[i++] : std::string(); };
        errno = 0;
        std::string line;
        if (kind == "read") {
            line = outcome(read_byte(tool::fs::Fd(::open(arg().c_str(), O_RDONLY | O_CLOEXEC))));
        } else if (kind == "fopen") {
            FILE* f = std::fopen(arg().c_str(), "re");
            line = outcome(f && (std::fgetc(f), !std::ferror(f)));
            if (f) std::fclose(f);
        } else if (kind == "opendir") {
            DIR* d = ::opendir(arg().c_str());
            line = outcome(d && ::readdir(d));
            if (d) ::closedir(d);
        } else if (kind == "realpath") {
            char real[PATH_MAX];
            const std::string path = arg();
            line = outcome(::realpath(path.c_str(), real) &&
                           read_byte(tool::fs::Fd(::open(real, O_RDONLY | O_CLOEXEC))));
        } else if (kind == "openat-held") {
            const int dir = held[arg()];
            line = outcome(read_byte(tool::fs::Fd(::openat(dir, arg().c_str(), O_RDONLY | O_CLOEXEC))));
        } else if (kind == "write") {
            const tool::fs::Fd fd(::open(arg().c_str(), O_WRONLY | O_CLOEXEC));
            line = outcome(fd && ::write(fd.get(), "x", 1) == 1);
        } else if (kind == "create") {
            const tool::fs::Fd fd(::open(arg().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            line = outcome(fd.valid());
        } else if (kind == "truncate") {
            line = outcome(::truncate(arg().c_str(), 0) == 0);
        } else if (kind == "unlink") {
            line = outcome(::unlink(arg().c_str()) == 0);
        } else if (kind == "mkdir") {
            line = outcome(::mkdir(arg().c_str(), 0755) == 0);
        } else if (kind == "rename") {
            const std::string from = arg();
            line = outcome(::rename(from.c_str(), arg().c_str()) == 0);
        } else if (kind == "symlink") {
            const std::string target = arg();
            line = outcome(::symlink(target.c_str(), arg().c_str()) == 0);
        } else if (kind == "exec") {
            const std::string program = arg();
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
                ::_exit(errno == EACCES ? 126 : 127);
            }
            int st = 0;
            ::waitpid(pid, &st, 0);
            errno = WIFEXITED(st) && WEXITSTATUS(st) == 126 ? EACCES : ENOEXEC;
            line = outcome(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        } else if (kind == "connect") {
            const tool::fs::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            struct sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(std::stoi(arg())));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            line = outcome(s && ::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
        } else {
            line = "unknown action " + kind;
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "without-landlock") return without_landlock(argv + 2);
    if (argc >= 2 && std::string(argv[1]) == "confined") return confined(argc, argv);
    if (argc == 2 && std::string(argv[1]) == "abi")
        return std::printf("%d\n", vidadizuruvu::landlock::abi_version()) < 0;
    std::fprintf(stderr, "usage: landlock_probe confined OLD_SO OLD_ROOT NEW_SO NEW_ROOT [ACTION ARG...]...\n"
                         "       landlock_probe without-landlock PROGRAM ARG...\n");
    return 2;
}
