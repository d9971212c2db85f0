/*
 * Runs the rpm program on an already opened package, turns its printed information into a JSON
 * object, and takes the version string from that. Separately, it orders epoch, version and release
 * triples with librpm's comparison.
 */
#include "tool/rpm/rpmquery.hpp"

#include <rpm/rpmver.h>

#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/regular.hpp"

namespace tool {

int open_package_for_rpm(const std::string& path) {
    fs::Fd file = fs::must_open_regular(path, fs::FinalLink::owner_matched);
    unsigned char lead[4];
    if (!pread_all(file.get(), lead, sizeof lead, 0) || lead[0] != 0xed || lead[1] != 0xab || lead[2] != 0xee ||
        lead[3] != 0xdb)
        throw ValueError(path + ": not an rpm package");
    // Until here the Fd closes the descriptor on a throw; from here the caller must.
    return file.release();
}

Json get_rpm_qi_dictionary(const std::string& path) {
    fs::Fd file;
    try {
        file = fs::Fd(open_package_for_rpm(path));
    } catch (const PyError& e) {
        // In the form the command's own refusal takes.
        const BaseCustomException refused(ErrorCode(), std::string(" -- ") + e.what());
        throw BaseCustomException(ErrorCode(), std::string(" -- ") + refused.what());
    }
    std::string info_str;
    try {
        // rpm gets the descriptor, not the path, so it reads the file whose lead was checked even
        // if the path is replaced meanwhile.
        info_str = Command::run_signle_cmd({"rpm", "-qpi", kPassedFdPath, "--nosignature"}, std::nullopt, true, {}, "",
                                           std::nullopt, file.get());
    } catch (const BaseCustomException& e) {
        // What rpm says of its descriptor it says of the path.
        throw BaseCustomException(e.code, py_replace(e.message, kPassedFdPath, path));
    }
    std::vector<std::string> lines = py_splitlines(info_str);
    size_t idx_begin = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("Name ") != std::string::npos) {
            idx_begin = i;
            break;
        }
    Json dic = Json::object();
    for (size_t i = idx_begin; i < lines.size(); ++i) {
        std::vector<std::string> arr = py_split(lines[i], ":");
        // "Version : 1.2" gives two parts and is kept as "Version" and "1.2"; a build time such as
        // 10:20:30 adds colons, so its line is dropped.
        if (arr.size() != 2) continue;
        std::string key = py_strip(arr[0]);
        std::string value = py_strip(arr[1]);
        if (key == "Description") value.clear();
        dic[key] = value;
    }
    return dic;
}

std::optional<std::string> get_rpm_ver(const std::optional<std::string>& path) {
    if (!path || path->empty()) return std::nullopt;
    Json info = get_rpm_qi_dictionary(*path);
    auto field = [&info](const char* key) {
        auto it = info.find(key);
        // A missing key gives an empty string, so with Version "1.2" and no Release the result is
        // "1.2-".
        return it == info.end() ? std::string() : it->get<std::string>();
    };
    return field("Version") + "-" + field("Release");
}

namespace {
int compare_values(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a && !b) return 0;
    if (a && !b) return 1;
    if (!a && b) return -1;
    // Runs of digits compare as numbers: "1.10" against "1.9" gives 1, where plain text order
    // would give -1.
    int rc = rpmvercmp(a->c_str(), b->c_str());
    return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}
}  // namespace

int version_compare(const VersionTriple& v1, const VersionTriple& v2) {
    auto epoch = [](const std::optional<std::string>& e) { return (!e || e->empty()) ? std::string("0") : *e; };
    // The first difference decides: epoch "1" with version "1.0" beats an absent epoch with
    // version "2.0", because "1" against "0" already gives 1.
    int rc = compare_values(epoch(v1.epoch), epoch(v2.epoch));
    if (rc == 0) rc = compare_values(v1.version, v2.version);
    if (rc == 0) rc = compare_values(v1.release, v2.release);
    return rc;
}

}  // namespace tool
