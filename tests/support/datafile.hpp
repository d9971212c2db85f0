#pragma once
// Release-pair data files for tests, written through the checker's own Flatstore.
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// Writes a new data file at `path` (a file already there is replaced) holding `scripts`
/// (key, SQL text) in order; the file ends with mode 0400 as the checker leaves it.
void write_datafile(const std::string& path, const std::vector<std::pair<std::string, std::string>>& scripts);
/// `sqlite3 <primary.sqlite> .dump` of the fixture repository `repo`.
std::string primary_dump(const std::string& repo);

}  // namespace testsupport
