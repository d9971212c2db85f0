#include "support/datafile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "ovcheck/app_check/db_manage/flatstore.hpp"
#include "support/fixtures.hpp"
#include "tool/command.hpp"

namespace testsupport {

void write_datafile(const std::string& path, const std::vector<std::pair<std::string, std::string>>& scripts) {
    ::unlink(path.c_str());
    ovcheck::Flatstore store(path);
    // Writable while it is filled, also when the tests do not run as root.
    ::chmod(path.c_str(), 0600);
    for (const auto& [key, sql] : scripts) store.set(key, sql);
    ::chmod(path.c_str(), 0400);
}

std::string primary_dump(const std::string& repo) {
    auto r = tool::run_process({"sqlite3", fixture_primary_db(repo), ".dump"});
    if (r.status != 0) throw std::runtime_error("sqlite3 .dump failed: " + r.err);
    return r.out;
}

}  // namespace testsupport
