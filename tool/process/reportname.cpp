#include "tool/process/reportname.hpp"

#include <cerrno>
#include <utility>

#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/claimeddir.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/trusteddir.hpp"
#include "tool/process/interrupt.hpp"

namespace tool {

TimeName::TimeName(std::string dir, std::string before, std::time_t start)
    : dir_(std::move(dir)), before_(std::move(before)), time_(start) {}

std::string TimeName::path(std::string_view suffix) const {
    std::tm local{};
    ::localtime_r(&time_, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
    return ospath::join(dir_, before_ + std::string(buf, n) + std::string(suffix));
}

void TimeName::next() { ++time_; }

void commit_time_named(fs::FileBeside& file, TimeName& name, std::string_view suffix, std::string_view sibling) {
    for (int tried = 0; tried < TimeName::kTries; ++tried, name.next()) {
        if (!sibling.empty() && ospath::lexists(name.path(sibling))) continue;
        if (file.commit_new(name.path(suffix))) return;
    }
    throw OSError(EEXIST, name.path(suffix));
}

ReportFolder::ReportFolder(TimeName name) {
    const std::string& parent = name.dir();
    // Neither the sweep nor the new folder goes where another user could rename or link.
    fs::check_dir_path(parent.empty() ? "." : parent);
    // The empty folders of runs that died (only empty folders inside, their lock free) go first.
    const std::string before = name.before();
    fs::sweep_dead_claims(
        parent, fs::LockName::hidden, [&before](std::string_view n) { return n.starts_with(before); },
        fs::DeadFolder::if_only_folders);
    if (!parent.empty() && !ospath::exists(parent)) interrupt::makedirs(parent, 0777, true);
    for (int tried = 0; tried < TimeName::kTries; ++tried, name.next()) {
        // A run sweeping dead folders may hold a new lock for a moment.
        claim_ = fs::ClaimedDir::claim(name.path(), fs::LockName::hidden, 0777, settings::cache_wait_seconds());
        if (claim_) return;
    }
    throw OSError(EEXIST, name.path());
}

ReportFolder::~ReportFolder() = default;

const std::string& ReportFolder::path() const { return claim_->path(); }

}  // namespace tool
