#pragma once
// Helpers for the header API comparison tests: header trees laid out like unpacked packages and
// a capture of the process logger's records.
#include <string>
#include <utility>
#include <vector>

#include "executor/hdrdiff.hpp"
#include "support/tempdir.hpp"
#include "tool/logger.hpp"

namespace hdrtest {

/// Writes headers below `root`/NAME__rpm__/ and returns their full paths in the given order.
std::vector<std::string> write_headers(const std::string& root, const std::string& side,
                                       const std::vector<std::pair<std::string, std::string>>& files);

/// The four tables, one "kind key => record" line per entry in table order.
std::string tables_text(const executor::DeclTables& t);

/// Compares two header sets the way the executor compares two packages.
tool::Json compare_sets(const std::vector<std::string>& origin, const std::vector<std::string>& target,
                        const std::string& source_rpm = "demo-1.0-1.src.rpm");

/// One side's tables as the executor extracts them on `jobs` parse jobs, the parse work reused
/// (memo, prefixes) or not.
std::string side_tables(const std::vector<std::string>& headers, bool reuse, unsigned jobs);

/// The records of the package pair NAME-1 → NAME-2 over these headers, the parse work reused or
/// not.
std::string records(const std::vector<std::string>& origin, const std::vector<std::string>& target, bool reuse,
                    unsigned jobs, const std::string& name = "pkg");

/// "LEVEL message" lines the process logger wrote while the object lived (debug included).
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;

private:
    size_t mark_;
};

/// The logger at `level` while the object lives, and back at its own level after, even when an
/// assertion ends the test. The parse work is reused only while debug lines are dropped, as in a
/// run at the usual (info) level.
class AtLevel {
public:
    explicit AtLevel(tool::LogLevel level);
    ~AtLevel();
    AtLevel(const AtLevel&) = delete;
    AtLevel& operator=(const AtLevel&) = delete;

private:
    tool::LogLevel before_;
};

/// An include guard around a header body, so libmagic calls the file C source.
std::string guarded(const std::string& body, const std::string& guard = "GUARD_H");

}  // namespace hdrtest
