/*
 * Lets a test look at the log records written since a chosen moment. A single sink, added to the
 * logger on first use, appends to one file in the test directory; each LogCapture remembers how
 * long that file was when it was created and reads only what comes after.
 */
#pragma once
// Log records captured for the repository fetch and comparison tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/fd.hpp"
#include "tool/logger.hpp"

namespace {

// The log records written from its construction on, as "LEVEL message".
class LogCapture {
public:
    // size() calls file(), so the sink is installed before the first mark is taken.
    LogCapture() : mark_(size()) {}
    std::vector<std::string> lines() const {
        std::string all = testsupport::read_file(file());
        // substr throws when the start lies past the end, so the mark is capped at the file's
        // present length.
        auto v = tool::py_split(all.substr(std::min(mark_, all.size())), "\n");
        // The newline after the last record leaves an empty piece at the end, which is not a
        // record.
        if (!v.empty() && v.back().empty()) v.pop_back();
        return v;
    }
    bool has(const std::string& line) const {
        auto v = lines();
        return std::find(v.begin(), v.end(), line) != v.end();
    }
    std::vector<std::string> matching(const std::string& part) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    static const std::string& file() {
        static std::string path;
        static std::once_flag once;
        // Every further sink would write each record once more, so it is added a single time.
        std::call_once(once, [] {
            path = testsupport::test_root() + "/tmp/mirrorcompare-capture.log";
            tool::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
            tool::logger().add_sink(std::move(fd), "%(levelname)s %(message)s", "%Y");
        });
        return path;
    }
    static size_t size() {
        struct stat st {};
        return ::stat(file().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }
    size_t mark_;
};

}  // namespace
