#pragma once
// Files made whole under a new name beside their target, then renamed over it, so a reader never
// sees half a file and a failed write leaves an earlier file whole.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tool/fs/fd.hpp"

namespace tool::fs {

class RemoveOnInterrupt;

/// The process's file-creation mask, read without changing it: another thread that makes a file
/// meanwhile never sees a mask of 0.
unsigned process_umask();

/// A new file beside `target`, ".<base>.<tag>-" and eight random characters, made with `mode`
/// less the umask: (descriptor open for reading and writing, path). OSError naming `target`.
std::pair<Fd, std::string> create_beside(const std::string& target, std::string_view tag, unsigned mode);

/// A name beside `target` as create_beside makes them, for an entry that is no regular file (a
/// link, a folder): the caller makes it exclusively (symlink, mkdir), so a name that someone
/// took meanwhile fails with EEXIST instead of being used.
std::string name_beside(const std::string& target, std::string_view tag);

/// Removes the files create_beside made for `target` under `tag` that nobody committed (a killed
/// run's temporaries). Only for a caller that knows no live writer owns one: it holds the lock
/// their writers hold.
void sweep_beside(const std::string& target, std::string_view tag);

/// A file that someone else may read, made whole under a new name beside it first: the
/// temporary ".<base>.<tag>-<random>" gets `mode` less the umask, is removed if it is never
/// committed, and goes with the run's work on an interrupt. Errors name the target.
/// A lazy one makes its temporary at the first write or at commit (a download that is refused
/// leaves nothing behind); a buffered one gathers writes into large pieces.
class FileBeside {
public:
    struct Options {
        std::string_view tag = "tmp";
        bool lazy = false;
        size_t buffer = 0;  // bytes gathered before a write; 0 writes at once
    };
    FileBeside(std::string target, unsigned mode) : FileBeside(std::move(target), mode, Options{}) {}
    FileBeside(std::string target, unsigned mode, Options options);
    ~FileBeside();
    FileBeside(const FileBeside&) = delete;
    FileBeside& operator=(const FileBeside&) = delete;

    /// The descriptor of the temporary, made now if it is lazy; what is buffered is written first.
    int fd();
    const std::string& temp_path() const { return temp_; }
    void write(std::string_view data);
    /// Empties the temporary for a write from the first byte again (a download tried again).
    void rewind();
    /// Takes the file at `path`, in the target's folder, as what is written so far: it is renamed
    /// onto the temporary, whose descriptor is then that file's.
    void adopt(const std::string& path);
    /// Closes the file and renames it over the target; a regular file it replaces passes on its
    /// mode (less setuid and setgid) and group only when it belongs to the running user, so
    /// another user's file at the name never makes the new one theirs or readable by them.
    void commit();
    /// Closes the file and gives it the name `name` only when no entry has that name yet: false
    /// when one has, and the temporary stays for another name.
    bool commit_new(const std::string& name);

private:
    void open();
    void flush();
    void close_once();
    std::string target_, temp_, tag_, buf_;
    unsigned mode_;
    size_t buffer_;
    Fd fd_;
    std::unique_ptr<RemoveOnInterrupt> guard_;
};

/// Writes `text` to `path` through a FileBeside with `mode` less the umask. OSError naming `path`.
void write_replacing(const std::string& path, std::string_view text, unsigned mode);

}  // namespace tool::fs
