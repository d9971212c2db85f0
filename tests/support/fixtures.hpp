#pragma once
// The fixture factory: small RPMs and repositories built at test time from the spec files in
// tests/fixtures/specs/<repo>/, once per test run, reused by every test.
#include <string>
#include <vector>

namespace testsupport {

/// The directory holding every built repository (built on first use).
const std::string& fixtures_dir();
/// A repository directory (with repodata/) built from tests/fixtures/specs/<repo>/.
std::string fixture_repo(const std::string& repo = "base");
/// The built package file named `file_name` in `repo` ("fixture-hello-0.9-1.ov1.x86_64.rpm").
std::string fixture_rpm(const std::string& file_name, const std::string& repo = "base");
/// The source RPM named `file_name` built from a spec of `repo`.
std::string fixture_srpm(const std::string& file_name, const std::string& repo = "base");
/// Every built package file of `repo`, sorted by name.
std::vector<std::string> fixture_rpms(const std::string& repo = "base");
/// The primary SQLite database of `repo`, decompressed into the fixture directory.
std::string fixture_primary_db(const std::string& repo = "base");
/// createrepo_c's "primary", "filelists" or "other" database of `repo`, decompressed likewise.
std::string fixture_repo_db(const std::string& repo, const std::string& kind);
/// `repo` laid out as a mirror serves it, below the returned root: ROOT/<arch>/ holds the
/// packages and their metadata (with specs/<repo>/comps.xml as comps groups when present),
/// ROOT/<arch>/debug/ the debug-information packages as a repository of their own.
std::string served_repo(const std::string& repo, const std::string& arch = "x86_64");
/// Committed test data (tests/data/<rel>).
std::string test_data(const std::string& rel);

/// The two builds of tnlib among the "localbuild" fixtures (library, -devel, data and debug
/// packages), by file name, and list concatenation for the cases built from them.
namespace localbuild {
inline const std::vector<std::string> kOrigin = {"tnlib-1.0-1.x86_64.rpm", "tnlib-devel-1.0-1.x86_64.rpm",
                                                 "tnlib-data-1.0-1.noarch.rpm", "tnlib-debuginfo-1.0-1.x86_64.rpm"};
inline const std::vector<std::string> kTarget = {"tnlib-2.0-1.x86_64.rpm", "tnlib-devel-2.0-1.x86_64.rpm",
                                                 "tnlib-data-2.0-1.noarch.rpm", "tnlib-debuginfo-2.0-1.x86_64.rpm"};
inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace localbuild

}  // namespace testsupport
