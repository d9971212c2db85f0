#pragma once
// A small host under a temporary system root, stand-in programs that replay captured command
// output, and captures of the collector's log and of standard error.
#include <map>
#include <string>
#include <vector>

#include "support/tempdir.hpp"
#include "tool/fs/fd.hpp"

namespace snaptest {

/// The host tree of the snapshot tests: proc, etc, boot, usr, lib/modules; the system root
/// points at it and the environment is a fixed small one while the object lives.
class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    /// A path below the host root ("/etc/sysctl.conf" -> <root>/etc/sysctl.conf).
    std::string at(const std::string& fixed) const { return dir_.path() + "/root" + fixed; }
    void write(const std::string& fixed, const std::string& content) const;
    void remove(const std::string& fixed) const;
    /// Makes the stand-in for `capture` ("ip_mroute", "lspci", ...) fail with `stderr_text`.
    void fail(const std::string& capture, const std::string& stderr_text) const;
    void replay(const std::string& capture, const std::string& output) const;
    /// A scratch directory outside the host tree.
    std::string scratch(const std::string& name) const { return dir_.path() + "/" + name; }

private:
    testsupport::TempDir dir_{"host"};
    std::vector<std::string> saved_env_;
    std::string saved_root_;
};

/// The collector's log lines ("LEVEL message") written while the object lives.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    /// Whether some line equals `line`.
    bool has(const std::string& line) const;

private:
    size_t mark_;
};

/// Standard error of this process while the object lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    /// Restores standard error and returns what was written to it.
    std::string finish();

private:
    tool::fs::Fd saved_;  ///< the standard error to put back
    std::string path_;
};

std::string expected_file(const std::string& name);

}  // namespace snaptest
