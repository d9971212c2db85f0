/*
 * Fills a package object's fields from its RPM header, and unpacks, measures and removes its
 * payload. A local uri is read during construction; for one beginning with "http" the fields stay
 * unset, and an accessor called before something fills them throws through need(). uncompress()
 * and clean_uncompress() share `_uncompress_path`, which read_header derives, so they need it set
 * first. perform_cpio is static and uses none of this state: it returns an unpack failure as a
 * status, where uncompress() throws.
 */
#include "collector/pkgcore.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <rpm/header.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmtd.h>
#include <rpm/rpmts.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <typeinfo>

#include "tool/archive/extract.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pathtext.hpp"
#include "tool/category.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/net/download.hpp"
#include "tool/rpm/rpmheader.hpp"

namespace collector {

namespace {

// librpm allocates the text, so it is copied and then freed here. For a tag the header lacks,
// required_text turns the nullopt into an error, `_arch` becomes "" and `_source_rpm` keeps it.
std::optional<std::string> tag_text(Header h, rpmTagVal tag) {
    char* s = headerGetAsString(h, tag);
    if (!s) return std::nullopt;
    std::string text(s);
    std::free(s);
    return text;
}

std::string required_text(Header h, rpmTagVal tag) {
    auto text = tag_text(h, tag);
    if (!text) throw RpmError(std::string("package header has no ") + rpmTagGetName(tag));
    return *text;
}

}  // namespace

RpmBase::RpmBase(std::string uri, std::string work_path) : _uri(std::move(uri)), _work_path(std::move(work_path)) {
    // A repository package: the subclass fills the fields from repository metadata.
    if (_uri.starts_with("http")) return;
    read_header(_uri);
    // The trailing dash demands more text after the word: "foo-debuginfo-1.0-1" counts,
    // "foo-debugsource-1.0-1" does not.
    _is_debug_info_rpm = _nvr.get().find("-debuginfo-") != std::string::npos;
}

void RpmBase::read_header(const std::string& uri) {
    // Exactly "no signatures": the digests are still checked.
    HeaderPtr header = tool::read_rpm_header(uri, _RPMVSF_NOSIGNATURES);
    if (!header) throw RpmError("error reading package header");
    Header h = header.get();

    _header = header;
    _name = required_text(h, RPMTAG_NAME);
    _version = required_text(h, RPMTAG_VERSION);
    _release = required_text(h, RPMTAG_RELEASE);
    _arch = tag_text(h, RPMTAG_ARCH).value_or("");
    _requires = tool::header_strings(h, RPMTAG_REQUIRENEVRS);
    _provides = tool::header_strings(h, RPMTAG_PROVIDENEVRS);
    _file_lists = tool::header_strings(h, RPMTAG_FILENAMES);
    _conflicts = tool::header_strings(h, RPMTAG_CONFLICTNEVRS);
    _obsoletes = tool::header_strings(h, RPMTAG_OBSOLETENAME);
    _nvr = required_text(h, RPMTAG_NVR);
    _is_source = headerIsSource(h) != 0;
    // Work path "/w", NVR "bash-5.1-2" and arch "x86_64" give "/w/bash-5.1-2_x86_64", so
    // architectures of one build do not share a directory.
    _uncompress_path = tool::ospath::join(_work_path, _nvr.get() + "_" + _arch.get());
    _source_rpm = tag_text(h, RPMTAG_SOURCERPM);
    // headerGetNumber gives 0 for a missing tag, so presence is asked first to keep "no epoch"
    // distinct from epoch 0. Both branches set the field, so epoch() then returns an empty
    // optional instead of throwing.
    if (headerIsEntry(h, RPMTAG_EPOCH))
        _epoch = std::optional<long long>(static_cast<long long>(headerGetNumber(h, RPMTAG_EPOCH)));
    else
        _epoch = std::optional<long long>();
    _nevr = required_text(h, RPMTAG_NEVR);
    _evr = required_text(h, RPMTAG_EVR);
    _vrd = _version.get() + "-" + _release.get();
    const std::string& release = _release.get();
    auto dot = release.rfind('.');
    // The text after the last dot: "3.oe1" gives "oe1", "4.oe1.2" gives "2", and a release without
    // a dot, such as "7", is taken whole.
    _dist = dot == std::string::npos ? release : release.substr(dot + 1);
}

std::string RpmBase::class_name() const {
    // typeid on `*this` names the dynamic type, so the error shows the subclass:
    // "collector::DebugRpm" is cut to "DebugRpm" below. If demangling fails, the mangled text is
    // used.
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

headerToken_s* RpmBase::header() const { return need(_header).get(); }
const std::string& RpmBase::name() const { return need(_name); }
const std::string& RpmBase::version() const { return need(_version); }
const std::string& RpmBase::release() const { return need(_release); }
const std::string& RpmBase::arch() const { return need(_arch); }
const std::vector<std::string>& RpmBase::requires_() const { return need(_requires); }
const std::vector<std::string>& RpmBase::provides() const { return need(_provides); }
const std::vector<std::string>& RpmBase::file_lists() const { return need(_file_lists); }
const std::vector<std::string>& RpmBase::conflicts() const { return need(_conflicts); }
const std::vector<std::string>& RpmBase::obsoletes() const { return need(_obsoletes); }
const std::string& RpmBase::nvr() const { return need(_nvr); }
bool RpmBase::is_source() const { return need(_is_source); }
bool RpmBase::is_debug_info_rpm() const { return need(_is_debug_info_rpm); }
const std::optional<long long>& RpmBase::epoch() const { return need(_epoch); }
const std::optional<std::string>& RpmBase::source_rpm() const { return need(_source_rpm); }
const std::string& RpmBase::evr() const { return need(_evr); }
const std::string& RpmBase::vrd() const { return need(_vrd); }
const std::string& RpmBase::dist() const { return need(_dist); }
const std::string& RpmBase::nevr() const { return need(_nevr); }

tool::Json RpmBase::category_level() const { return tool::category().category_of_bin_package(name()).value(); }

void RpmBase::uncompress() {
    const std::string& path = need(_uncompress_path);
    // lexists also counts a dangling link. Whatever is found is kept as it is, so a second call
    // does nothing until clean_uncompress() has run.
    if (path.empty() || tool::ospath::lexists(path)) return;
    try {
        // The path did not exist, so a failure removes everything the unpack made.
        tool::extract_rpm_payload(_uri, path);
    } catch (const tool::ExtractError& e) {
        throw tool::BaseCustomException(1031, e.what());
    }
}

void RpmBase::clean_uncompress() {
    const std::string& path = need(_uncompress_path);
    if (tool::ospath::lexists(path)) tool::fs::remove_tree(path);
}

void RpmBase::clean() {
    // Only ever a directory: the package file at _uri is not ours to delete.
    if (!_uri.empty() && tool::ospath::isdir(_uri) && !tool::ospath::islink(_uri)) tool::fs::remove_tree(_uri);
}

CpioResult RpmBase::perform_cpio(const std::string& package, const std::string& dest,
                                 const std::optional<tool::http::Checksum>& checksum, std::uint64_t size) {
    std::string file = package;
    if (tool::path_is_remote(package)) {
        // The downloaded file stays in `dest`, beside what it unpacks to.
        file = tool::ospath::join(dest, package.substr(package.rfind('/') + 1));
        // This stands outside the try block, so a failed download is thrown rather than turned
        // into a status. A size of 0 is passed as nullopt, not as a limit of zero bytes.
        tool::download_file(package, file, checksum, size ? std::optional<unsigned long long>(size) : std::nullopt);
    }
    try {
        CpioResult done{0, std::string(), std::string()};
        done.room = tool::extract_rpm_payload(file, dest).room;
        // The names differ only after a download, whose file takes room too: 5000 bytes unpacked
        // and 1200 downloaded report 6200. The error_code form keeps an unreadable size from
        // turning a finished unpack into status -1.
        if (file != package) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(file, ec);
            if (!ec) done.room += size;
        }
        return done;
    } catch (const tool::ExtractError& e) {
        return {2, std::string(), e.what()};
    } catch (const std::exception& e) {
        return {-1, std::nullopt, e.what()};
    }
}

}  // namespace collector
