#pragma once
// Whole-file reads for the small text files the system reads (configuration, result files).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tool {

namespace interrupt {
class RemoveOnInterrupt;
}

/// The bytes of the file at `path`; OSError ("[Errno N] ...: 'path'") when it cannot be read.
std::string read_file(const std::string& path);

/// The bytes from `fd` to its end; `fd` is closed either way. OSError naming `path` when a read
/// fails.
std::string read_fd(int fd, const std::string& path);

/// Writes all of `data` to `fd`, going on after short writes and interruptions; false with errno
/// set when a write fails.
bool write_all(int fd, std::string_view data);

/// Writes `text` to `path` through a new name in the same directory (mode `mode`), then renames
/// it over `path`, so a failed write leaves an earlier file whole and no partial file behind.
/// OSError naming `path` on failure.
void write_replacing(const std::string& path, std::string_view text, unsigned mode);

/// A new file beside `target`, ".<base>.<tag>-" and eight random characters, made with `mode`
/// less the umask: (descriptor open for writing, path). OSError naming `target`.
std::pair<int, std::string> create_beside(const std::string& target, std::string_view tag, unsigned mode);

/// A file that someone else may read, made whole under a new name beside it first: the
/// temporary ".<base>.tmp-<random>" gets `mode` less the umask, is removed if it is never
/// committed, and goes with the run's work on an interrupt. Errors name the target.
class FileBeside {
public:
    FileBeside(std::string target, unsigned mode);
    ~FileBeside();
    FileBeside(const FileBeside&) = delete;
    FileBeside& operator=(const FileBeside&) = delete;

    int fd() const { return fd_; }
    const std::string& temp_path() const { return temp_; }
    void write(std::string_view data);
    /// Closes the file and renames it over the target; a file it replaces passes on its mode,
    /// owner and group.
    void commit();
    /// Closes the file and gives it the name `name` only when no entry has that name yet: false
    /// when one has, and the temporary stays for another name.
    bool commit_new(const std::string& name);

private:
    void close_once();
    std::string target_, temp_;
    int fd_ = -1;
    std::unique_ptr<interrupt::RemoveOnInterrupt> guard_;
};

/// The entry names of a directory in listing order, "." and ".." left out; OSError on failure.
std::vector<std::string> list_dir(const std::string& path);

/// os.makedirs(path, mode, exist_ok): makes the missing parents first; a failure raises OSError
/// naming the directory that could not be made.
void makedirs(const std::string& path, unsigned mode = 0777, bool exist_ok = false);

}  // namespace tool
