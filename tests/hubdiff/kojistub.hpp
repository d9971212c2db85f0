#pragma once
// A stand-in for the Koji command-line client: a script that records every argument vector it is
// started with and answers from files the test writes. "taskinfo" prints "taskinfo--verbose" or
// "taskinfo--recurse", "list-tagged" prints "list-tagged"; "download-task" copies "task/*" and
// "download-build NAME" copies "build/NAME/*" into the directory it was started in.
#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"

namespace hubdiffstub {

class KojiStub {
public:
    testsupport::TempDir dir{"koji-client"};
    std::string program = dir / "koji";

    KojiStub() {
        testsupport::write_file(program, R"(#!/bin/sh
d=$(dirname "$0")
{ printf '%s\n' "$0" "$@"; echo ---; } >> "$d/calls"
case "$3" in
  taskinfo) cat "$d/taskinfo$5" 2>/dev/null ;;
  list-tagged) cat "$d/list-tagged" 2>/dev/null ;;
  download-task) for f in "$d"/task/*; do [ -e "$f" ] && cp "$f" .; done ;;
  download-build) for f in "$d/build/$4"/*; do [ -e "$f" ] && cp "$f" .; done ;;
esac
exit 0
)",
                                0755);
    }

    void answer(const std::string& name, const std::string& text) const { testsupport::write_file(dir / name, text); }
    /// Files the task download yields: copies of `files` (paths), or empty files named so.
    void task_files(const std::vector<std::string>& files) const { put("task", files); }
    void build_files(const std::string& build, const std::vector<std::string>& files) const {
        put("build/" + build, files);
    }
    /// The argument vectors so far, program first.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        if (!std::filesystem::exists(dir / "calls")) return out;
        std::vector<std::string> call;
        for (auto& line : tool::py_splitlines(testsupport::read_file(dir / "calls"))) {
            if (line == "---") {
                out.push_back(call);
                call.clear();
            } else {
                call.push_back(line);
            }
        }
        return out;
    }

private:
    void put(const std::string& sub, const std::vector<std::string>& files) const {
        std::filesystem::create_directories(dir / sub);
        for (const auto& f : files) {
            std::string name = std::filesystem::path(f).filename().string();
            if (std::filesystem::exists(f))
                std::filesystem::copy_file(f, dir / (sub + "/" + name));
            else
                testsupport::write_file(dir / (sub + "/" + name), name);
        }
    }
};

}  // namespace hubdiffstub
