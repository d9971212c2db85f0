#pragma once
// The built tarnixer program under a system root of its own.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

namespace cmdhubtest {

struct Program {
    testsupport::TempDir root{"tarnixer"};
    std::string path = "/usr/bin:/bin";  // PATH of the program
    Program() {
        for (const char* d : {"/tmp", "/etc"}) std::filesystem::create_directories(root.path() + d);
    }
    std::string work() const { return root / "usr/share/orvane-tarnixer/workdir"; }
    std::string output() const { return root / "usr/share/orvane-tarnixer/output"; }
    std::string log() const {
        std::string file = root / "tmp/orvane_tarnixer.log";
        return std::filesystem::exists(file) ? testsupport::read_file(file) : std::string();
    }
    /// The messages of the log's records, continuation lines joined to their record.
    std::vector<std::string> messages() const { return testsupport::log_messages(log()); }
    tool::ProcessResult run(const std::vector<std::string>& args, std::optional<std::string> cwd = std::nullopt) const {
        std::vector<std::string> cmd = {TARNIXER_PROGRAM};
        cmd.insert(cmd.end(), args.begin(), args.end());
        return tool::run_process(
            cmd,
            {.env = tool::EnvList{{"PATH", path}, {"TARNIXER_SYSROOT", root.path()}, {"COLUMNS", "80"}}, .cwd = cwd});
    }
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// The names the tests of the built program use unqualified: `using namespace cmdhubtest::preamble;`.
namespace preamble {
namespace fs = std::filesystem;
using cmdhubtest::contains;
using cmdhubtest::Program;
using tool::Json;
}  // namespace preamble

}  // namespace cmdhubtest
