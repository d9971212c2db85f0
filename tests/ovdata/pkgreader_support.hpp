/*
 * Builds package files piece by piece so that a test controls their content: Cpio lays out an
 * archive, gzip, xz or zstd packs it, and write_rpm puts it behind a signature and a main header
 * in a temporary folder. Cpio gathers its output in one string in call order, so done() comes
 * last. pkg picks a ready-made package instead, and run_out runs a command and throws unless it
 * exits with 0.
 */
#pragma once
// Shared by the package reader tests: hand-made newc archives and package files, and the fixture
// packages by name.
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "rpmbytes.hpp"
#include "support/compress.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/command.hpp"

namespace pkgreadertest {

using ovdata::Json;
using rpmbytes::be16;
using rpmbytes::be32;
using rpmbytes::HeaderBuilder;
using rpmbytes::kLead;
using rpmbytes::pad8;
using rpmbytes::rpm_bytes;
using testsupport::TempDir;

inline Json bin(std::string_view s) { return Json::binary(std::vector<std::uint8_t>(s.begin(), s.end())); }

// A newc archive laid out from position 0.
class Cpio {
public:
    Cpio& add(const std::string& stored_name, uint32_t mode, const std::string& data, uint32_t ino = 0,
              uint32_t nlink = 1) {
        if (ino == 0) ino = ++next_ino_;
        char f[200];
        std::snprintf(f, sizeof f, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino, mode, 0u, 0u,
                      nlink, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                      static_cast<unsigned>(stored_name.size() + 1), 0u);
        out_ += f;
        out_ += stored_name + '\0';
        pad();
        out_ += data;
        pad();
        return *this;
    }
    Cpio& raw(const std::string& bytes) {
        out_ += bytes;
        return *this;
    }
    std::string done(bool trailer = true) {
        // The trailer brings its own inode number, so add() does not draw on next_ino_ for it. It
        // goes into out_ itself: a second call would append a second trailer.
        if (trailer) add("TRAILER!!!", 0, "", 0xffffffffu);
        return out_;
    }

private:
    // Counts from the start of the archive, not of the entry: a 110-byte header and "./a" with its
    // NUL end at 114, two NULs bring the data to 116, and one byte of data is padded from 117 to
    // 120.
    void pad() { out_.append((4 - out_.size() % 4) % 4, '\0'); }
    std::string out_;
    uint32_t next_ino_ = 0;
};

inline std::string gzip(const std::string& data) { return testsupport::gzip(data, 9); }
using testsupport::xz;
using testsupport::zstd;

// A package file whose main header names `compressor` (none: no entry) over `payload`.
inline std::string write_rpm(const TempDir& dir, const std::string& file, const std::string& payload,
                             std::optional<std::string> compressor = "gzip") {
    HeaderBuilder sig, main;
    sig.i32(1000, {1234}).i32(1007, {5678});
    main.str(1000, "demo").str(1001, "1.0").str(1002, "1");
    if (compressor) main.str(1125, *compressor);
    std::string path = dir / file;
    testsupport::write_file(path, rpm_bytes(sig, main, payload));
    return path;
}

inline std::string pkg(const std::string& prefix, const std::string& repo = "pkgreader") {
    // The dash keeps "foo" from matching "foobar-1.0", though "foo-bar-1.0" would still match; the
    // first hit wins.
    for (auto& p : testsupport::fixture_rpms(repo))
        if (tool::ospath::basename(p).starts_with(prefix + "-")) return p;
    throw std::runtime_error("no fixture package " + prefix);
}

inline std::string run_out(const tool::Argv& argv) {
    auto r = tool::run_process(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
}

}  // namespace pkgreadertest
