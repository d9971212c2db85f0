#pragma once
#include <string>
#include <vector>

namespace testsupport {

/// A fresh directory removed (with everything below it) when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

/// Writes `content` to `path`, creating parent directories.
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const std::string& path);
/// The messages of a tarnixer log's records (text after "[line:N] - "), continuation lines
/// joined to their record.
std::vector<std::string> log_messages(const std::string& log_text);
/// The whole tarnixer log below the test's system root ("" while there is none).
std::string log_text();
/// The log lines written since `from` (a size of the log), each without its time stamp part.
std::vector<std::string> log_lines_since(size_t from);
/// The test run's private system root (all fixed system paths live below it).
const std::string& test_root();

}  // namespace testsupport
