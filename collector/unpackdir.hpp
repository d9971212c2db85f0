#pragma once
// A temporary directory owned by one handle: made new inside a parent from a prefix, a random
// part and a suffix; destroying the handle removes the whole tree (read-only directories of
// unpacked payloads included) and never reports an error.
#include <memory>
#include <string>

namespace tool::interrupt {
class RemoveOnInterrupt;
}

namespace collector {

class UnpackDir {
public:
    /// Creates parent/<prefix><random><suffix> (mode 0700). The prefix is shortened so the name
    /// fits the file system's name limit; the random part holds only [a-z0-9]. Fails with
    /// tool::OSError when the parent is missing or not writable.
    static std::unique_ptr<UnpackDir> create(const std::string& parent, const std::string& prefix,
                                             const std::string& suffix);
    ~UnpackDir();
    UnpackDir(const UnpackDir&) = delete;
    UnpackDir& operator=(const UnpackDir&) = delete;

    const std::string& path() const { return path_; }

private:
    explicit UnpackDir(std::string path);
    std::string path_;
    // An interrupted run removes the tree too.
    std::unique_ptr<tool::interrupt::RemoveOnInterrupt> guard_;
};

}  // namespace collector
