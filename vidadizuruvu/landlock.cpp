#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "tool/fs/fd.hpp"
#include "vidadizuruvu/confine_internal.hpp"
#include "vidadizuruvu/landlock_internal.hpp"

// Rights and scopes of later ABI versions than the installed kernel headers may know.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace vidadizuruvu::landlock {

namespace {

// The ruleset attributes of ABI 6. An older kernel takes the same size as long as the fields it
// does not know are zero.
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

constexpr uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;

/// Every file system right the kernel's ABI version knows: all of them handled, so that what no
/// rule grants is refused.
uint64_t handled_fs(int abi) {
    uint64_t fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                  LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                  LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                  LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                  LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) fs |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return fs;
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

/// Grants reading at `path` (whatever it names once its links are followed): `rights` on a
/// folder, reading alone on anything else. A path that cannot be opened is left out.
void grant(int ruleset, const std::string& path, uint64_t rights) {
    // A system call, not the exported open that confine.cpp puts in the worker's place.
    const tool::fs::Fd fd(static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, 0)));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    struct landlock_path_beneath_attr beneath {};
    beneath.allowed_access = S_ISDIR(st.st_mode) ? rights : kReadFile;
    beneath.parent_fd = fd.get();
    // EBADFD: a pipe or socket named through /proc, which Landlock leaves alone anyway.
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0 && errno != EBADFD)
        fail("landlock_add_rule");
}

}  // namespace

int abi_version() {
    const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
}

int restrict_to(const Reading& reading) {
    // Never gains privileges again (no set-user-ID program); Landlock asks for it besides.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("prctl(PR_SET_NO_NEW_PRIVS)");
    const int abi = abi_version();
    if (abi == 0) return 0;
    RulesetAttr attr{};
    attr.handled_access_fs = handled_fs(abi);
    if (abi >= 4) attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    if (abi >= 6) attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    const tool::fs::Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (!ruleset) fail("landlock_create_ruleset");
    // An object that is a folder is opened as one only to be told it is no ELF file: folders
    // below it may be listed, no file below it read.
    for (const std::string& file : reading.files) grant(ruleset.get(), file, kReadDir);
    for (const std::string& tree : reading.trees) grant(ruleset.get(), tree, kReadFile | kReadDir);
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) fail("landlock_restrict_self");
    return abi;
}

int restrict_comparison(const std::string& old_so, const std::string& old_debug_root, const std::string& new_so,
                        const std::string& new_debug_root, bool symbols_only) {
    Reading reading{{old_so, new_so}, {}};
    if (!symbols_only)
        for (const std::string* debug_root : {&old_debug_root, &new_debug_root})
            if (const std::string root = confine::package_root(*debug_root); !root.empty())
                reading.trees.push_back(root);
    return restrict_to(reading);
}

}  // namespace vidadizuruvu::landlock
