/*
 * Reads package facts out of RPM file names and unpacks a payload. The name, version and release
 * queries all go through split_nevra(), which throws when the name does not parse, while the is_
 * tests only look at the text. perform_rpm_cpio() is the one that touches the disk, and it turns
 * exceptions into a log line and false.
 */
#include "tool/pkgquery.hpp"

#include <cstdlib>

#include "tool/archive/extract.hpp"
#include "tool/base/ospath.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"
#include "tool/rpm/nevra_split.h"

namespace tool {

namespace {

struct Nevra {
    std::string name, version, release;
};

// The hawkey split, as hawkey.split_nevra does it.
Nevra split_nevra(const std::string& rpm) {
    std::string text = rpm;
    if (text.ends_with(".rpm")) text.resize(text.size() - 4);
    char *name = nullptr, *version = nullptr, *release = nullptr;
    if (tarnixer_split_nevra(text.c_str(), &name, &version, &release) != 0) throw ValueError("Failed parsing NEVRA.");
    Nevra n{name, version, release};
    // The C parser hands over strings that the caller must free; Nevra holds its own copies by
    // now.
    std::free(name);
    std::free(version);
    std::free(release);
    return n;
}

}  // namespace

const std::vector<std::string> RPMProxy::ignore_patterns = {"-debuginfo-", "-debugsource-"};

std::string RPMProxy::rpm_name(const std::string& rpm) { return split_nevra(rpm).name; }

std::pair<std::string, std::string> RPMProxy::rpm_name_version(const std::string& rpm) {
    Nevra n = split_nevra(rpm);
    return {n.name, n.version};
}

std::string RPMProxy::rpm_standard_dist(const std::string& rpm) {
    std::string release = split_nevra(rpm).release;
    // Release 1.2.oe1 gives oe1: only the part after the last dot counts.
    auto dot = release.rfind('.');
    return dot == std::string::npos ? std::string() : release.substr(dot + 1);
}

bool RPMProxy::is_rpm_file(const std::string& rpm) {
    if (rpm.size() < 4) return false;
    std::string tail = rpm.substr(rpm.size() - 4);
    // Lower-cases ASCII by hand, so the locale has no say and negative char values do no harm.
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".rpm";
}

bool RPMProxy::is_rpm_focus_on(const std::string& rpm) {
    // The markers carry a dash on both sides: foo-debuginfo-1.0 is ignored, a bare foo-debuginfo
    // is not.
    for (const auto& marker : ignore_patterns)
        if (rpm.find(marker) != std::string::npos) return false;
    return true;
}

bool RPMProxy::is_debuginfo_rpm(const std::string& rpm) { return rpm.find("-debuginfo-") != std::string::npos; }

bool RPMProxy::perform_rpm_cpio(const std::string& package, const std::string& dest) {
    // As os.path.exists: a dangling link counts as missing and is not worth a log line.
    if (!ospath::exists(package)) return false;
    try {
        extract_rpm_payload(package, dest);
        return true;
    } catch (const std::exception& e) {
        logger().error(package + " cpio error " + e.what());
        return false;
    }
}

}  // namespace tool
