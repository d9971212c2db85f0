#pragma once
// Names of report files: the time stamps that make them unique, and the folders they claim.
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace tool {

namespace fs {
class ClaimedDir;
class FileBeside;
}  // namespace fs

/// The names of one report made from its start time: `dir` joined with `before` and the local
/// time "%Y%m%d%H%M%S", plus a suffix per file. Runs share these names, so one is only ever
/// taken exclusively; while it is taken, the name of the next second is tried.
class TimeName {
public:
    TimeName(std::string dir, std::string before, std::time_t start = std::time(nullptr));
    /// The current name with `suffix` ("" for a folder).
    std::string path(std::string_view suffix = {}) const;
    /// One second on.
    void next();
    const std::string& dir() const { return dir_; }
    const std::string& before() const { return before_; }
    /// Names one taking tries before it gives up with FileExistsError: a day's worth.
    static constexpr int kTries = 86400;

private:
    std::string dir_, before_;
    std::time_t time_;
};

/// Commits `file` as the first free name of `name` with `suffix`, passing over names whose
/// `sibling` suffix is taken too (the page of the same report); `name` then holds the name taken.
void commit_time_named(fs::FileBeside& file, TimeName& name, std::string_view suffix, std::string_view sibling);

/// A repository report folder taken from a TimeName, claimed (fs::ClaimedDir) by the lock file
/// ".<folder name>.lock" beside it for the object's life. Before it takes its name, it removes
/// the folders of this name's kind that hold nothing but empty folders and whose lock it can
/// take: what killed runs left. Folders without a lock file stay. An interrupt removes the folder
/// and its lock file.
class ReportFolder {
public:
    explicit ReportFolder(TimeName name);
    /// Removes the lock file while still holding it; the folder stays.
    ~ReportFolder();
    ReportFolder(const ReportFolder&) = delete;
    ReportFolder& operator=(const ReportFolder&) = delete;
    const std::string& path() const;

private:
    std::unique_ptr<fs::ClaimedDir> claim_;
};

}  // namespace tool
