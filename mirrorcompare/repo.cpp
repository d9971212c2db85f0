/*
 * Reads one repository's metadata and sorts its newest binary packages for a comparison. pre fills
 * what the other methods read: it opens the metadata through manager, keeps one build per name,
 * makes a package object for each and hands it to sort_package, which files it in the kernel,
 * level and devel maps. The kernel package and configuration are settled after that, since they
 * need those packages and pkg_ids_. listed_header_counts also rests on pkg_ids_ and the devel map.
 * repo_post ends the use of the metadata and drops the borrowed database pointer.
 */
#include "mirrorcompare/repo.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include "collector/symbolpkg.hpp"
#include "collector/unpackdir.hpp"
#include "tool/archive/safetree.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pathtext.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/names.hpp"
#include "tool/logger.hpp"
#include "tool/net/http.hpp"
#include "tool/pkgquery.hpp"
#include "tool/repo/primarydb.hpp"
#include "tool/rpm/rpmquery.hpp"

namespace mirrorcompare {

namespace {

// The table is loaded on first use and kept for the life of the process, so later edits of the
// file are not seen. A missing file gives an empty object, and every lookup then finds nothing.
const tool::Json& release_table() {
    static const tool::Json table = [] {
        std::string path = tool::settings::data_file("ov_release.json");
        return tool::ospath::exists(path) ? tool::json_load_file(path) : tool::Json::object();
    }();
    return table;
}

// The end of every unpack tree's name below the package folder, as the packages' own have it.
constexpr std::string_view kUnpackMark = "__rpm__";

std::string text_or_empty(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// A package file's size as the metadata gives it: 0 for anything but a whole positive number.
std::uint64_t size_or_zero(const std::optional<std::string>& v) {
    const std::optional<long long> n = v ? tool::py_int(*v) : std::nullopt;
    return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

}  // namespace

// Looks in two steps, first the package name, then the version inside that entry. The type checks
// make an entry of an unexpected shape count as unknown instead of throwing.
std::optional<std::string> release_key(const std::string& name, const std::string& version) {
    const tool::Json& table = release_table();
    auto by_name = table.find(name);
    if (by_name == table.end() || !by_name->is_object()) return std::nullopt;
    auto key = by_name->find(version);
    if (key == by_name->end() || !key->is_string()) return std::nullopt;
    return key->get<std::string>();
}

// Each line is stripped before it is judged, and quotes stay part of the value: CONFIG_A="x=y"
// gives the key CONFIG_A and the value "x=y" with its quotes. A line such as "# CONFIG_B is not
// set" counts as a comment, so an unset option is absent from the map.
tool::OrderedMap<std::string> parse_kernel_config(const std::string& text) {
    tool::OrderedMap<std::string> out;
    for (const std::string& raw : tool::py_splitlines(text)) {
        std::string line = tool::py_strip(raw);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        // A line without "=" or with nothing before it has no key to store.
        if (eq == std::string::npos || eq == 0) continue;
        out.set(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// One package row of the primary database, with null columns turned into empty texts so that later
// code needs no null checks.
struct Repo::Row {
    long long pkg_key = 0;
    std::string name, arch, version, release, epoch, source_rpm, location, pkg_id, checksum_type;
    std::uint64_t size = 0;
};

Repo::Repo(std::string work_dir_arg, std::string repo_url, int abi_level_arg, std::string role_arg,
           std::string debug_repo_arg)
    : work_dir(std::move(work_dir_arg)),
      _repo_url(std::move(repo_url)),
      abi_level(abi_level_arg),
      role(std::move(role_arg)),
      debug_repo(std::move(debug_repo_arg)) {}

Repo::~Repo() = default;

std::string Repo::package_dir() const { return tool::ospath::join(work_dir, "rpms"); }

// Returns a reference to the member map itself, so it stays valid only as long as this Repo. A
// level outside 0 to 3 throws ValueError.
const PkgMap& Repo::level_bin_rpms(int level) const {
    switch (level) {
        case 0: return level0_bin_rpms;
        case 1: return level1_bin_rpms;
        case 2: return level2_bin_rpms;
        case 3: return level3_bin_rpms;
    }
    throw tool::ValueError("no package level " + std::to_string(level));
}

// The order of the steps matters: metadata first, then the newest build per name, then the package
// objects, and the kernel lookups last. A failed metadata download ends in error 1012, a
// repository without a primary database in 1014.
std::string Repo::pre(const std::string& arch) {
    tool::fs::makedirs(work_dir, 0777, true);
    try {
        manager = std::make_unique<RepoDataManager>(_repo_url, arch, work_dir, !tool::path_is_remote(_repo_url),
                                                    debug_repo);
    } catch (const tool::http::TransferError& e) {
        // A metadata download that failed is a download error naming its URL, as a package's is.
        throw tool::BaseCustomException("1012",
                                        "download file error: " + (e.url.empty() ? "" : e.url + ": ") + e.what());
    } catch (const MetadataFetchError& e) {
        throw tool::BaseCustomException("1012", "download file error: " + e.url + ": " + e.what());
    }
    // The groups are copied, while comps_repo below only borrows the connection that the manager
    // holds.
    comps_groups = manager->comps_groups;
    auto* primary = manager->connections.find("primary_db");
    if (!primary) throw tool::BaseCustomException("1014", "no primary database in " + _repo_url);
    comps_repo = primary->get();

    // Newest build per name; the map keeps name order for every package map below.
    std::map<std::string, Row> newest;
    // The package sizes only order the comparisons, so a database without them still compares.
    auto rows = tool::repo::primary::package_rows(*comps_repo);
    for (const auto& r : rows) {
        Row row;
        row.pkg_key = std::stoll(text_or_empty(r[0]));
        row.name = text_or_empty(r[1]);
        row.arch = text_or_empty(r[2]);
        row.version = text_or_empty(r[3]);
        row.release = text_or_empty(r[4]);
        row.epoch = text_or_empty(r[5]);
        // A missing epoch counts as 0, so builds with and without a written epoch compare as
        // equals in that part.
        if (row.epoch.empty()) row.epoch = "0";
        row.source_rpm = text_or_empty(r[6]);
        row.location = text_or_empty(r[7]);
        row.pkg_id = text_or_empty(r[8]);
        row.checksum_type = text_or_empty(r[9]);
        // The size is an eleventh column that a database may lack; the row then keeps size 0.
        if (r.size() > 10) row.size = size_or_zero(r[10]);
        if (row.arch == "src") continue;
        // A refused name is dropped before it enters the newest map, so no package object is made
        // for it and no later map contains it.
        if (!tool::fs::usable_file_name(row.name)) {
            tool::logger().error("package name refused: " + tool::py_repr(row.name));
            continue;
        }
        // The key is the name alone, so builds for different architectures compete for one place.
        // Epoch is compared before version: 1:1.0 replaces 0:2.0. On a tie the row read first
        // stays.
        auto [it, fresh] = newest.emplace(row.name, row);
        if (!fresh && tool::version_compare({row.epoch, row.version, row.release},
                                            {it->second.epoch, it->second.version, it->second.release}) > 0)
            it->second = row;
    }

    // Rebuilt from the newest builds only, so file list rows of older builds find no name here and
    // are skipped.
    pkg_ids_.clear();
    const std::string pkg_work = package_dir();
    tool::fs::makedirs(pkg_work, 0777, true);
    // What a killed run unpacked here is of no use to anyone: its lock is free.
    for (const std::string& tree : collector::UnpackDir::reclaim(pkg_work, std::string(kUnpackMark)))
        tool::logger().info("removed the unpack tree of an ended run: " + tree);
    std::map<std::string, int> arch_count;
    std::map<std::string, RpmPtr> all;
    for (const auto& [name, row] : newest) {
        auto rpm = std::make_shared<collector::BinaryRpm>(manager->location_url(manager->repo_arch_url, row.location),
                                                          pkg_work);
        // Without a digest the download is taken unchecked, with the warning an unknown type gets.
        rpm->checksum = tool::http::Checksum{row.checksum_type, row.pkg_id};
        rpm->package_size = row.size;
        rpm->read_header_from_dbs(row.name, row.arch, row.version, row.release, row.pkg_key, row.epoch, row.source_rpm,
                                  *comps_repo);
        // Debug packages are looked up through the source package, so a row without one gets no
        // debug package attached.
        if (!row.source_rpm.empty()) {
            if (auto debug = manager->query_symbolpkg_for_binary(row.name, row.source_rpm))
                rpm->set_symbolpkg(std::shared_ptr<collector::DebugRpm>(std::move(debug)));
        }
        // noarch packages say nothing about the machine and would distort the majority taken at
        // the end.
        if (row.arch != "noarch") ++arch_count[row.arch];
        pkg_ids_[row.pkg_id] = row.name;
        all.emplace(name, rpm);
        sort_package(row, rpm);
        // When several packages match the table, the last in name order decides; without a match
        // ov_release keeps the value it had.
        if (auto key = release_key(row.name, row.version)) ov_release = *key;
    }

    // kernel-headers is preferred and kernel-devel is the fallback. The pointer shares the package
    // object with the other maps; with neither package it is left as it was.
    if (auto* headers = all.count("kernel-headers") ? &all.at("kernel-headers") : nullptr)
        kernel_src = *headers;
    else if (all.count("kernel-devel"))
        kernel_src = all.at("kernel-devel");
    // Has to follow the loop, because it looks packages up in kernel_bin_rpms and pkg_ids_.
    read_kernel_configuration();

    std::string found = arch;
    int most = 0;
    // The strict comparison over a sorted map gives a tie to the first name: 5 aarch64 and 5
    // x86_64 packages yield aarch64. With only noarch packages the requested architecture is
    // returned.
    for (const auto& [a, n] : arch_count)
        if (n > most) found = a, most = n;
    return found;
}

// Files a package by the name of its source package. One built from "kernel" goes into the kernel
// map alone, so kernel-devel does not reach devel_rpms. A source name that cannot be parsed leaves
// src_name empty, and the package is treated as an ordinary one.
void Repo::sort_package(const Row& row, const RpmPtr& rpm) {
    std::string src_name;
    try {
        src_name = tool::RPMProxy::rpm_name(row.source_rpm);
    } catch (const std::exception&) {
    }
    if (src_name == "kernel") {
        kernel_bin_rpms.set(row.name, rpm);
        return;
    }
    // The level arrives as a JSON value. Anything but an integer from 0 to 3 leaves the package
    // out of the level maps, though it can still be a devel package.
    const tool::Json level = rpm->category_level();
    if (level.is_number_integer() && level.get<int>() >= 0 && level.get<int>() <= 3)
        const_cast<PkgMap&>(level_bin_rpms(level.get<int>())).set(row.name, rpm);
    // The text may stand anywhere in the name, and a package can be in a level map and here at
    // once.
    if (row.name.find("-devel") != std::string::npos) devel_rpms.set(row.name, rpm);
}

// Each row gives a package checksum and a "/"-separated list of file names. The checksum leads
// through pkg_ids_ to a name, and rows of packages outside devel_rpms are skipped.
std::unordered_map<std::string, std::uint64_t> Repo::listed_header_counts() const {
    std::unordered_map<std::string, std::uint64_t> out;
    auto* filelists = manager ? manager->connections.find("filelists_db") : nullptr;
    if (!filelists || devel_rpms.empty()) return out;
    try {
        auto rows = tool::repo::primary::include_file_lists(**filelists);
        for (const auto& r : rows) {
            if (!r[0] || !r[1]) continue;
            auto id = pkg_ids_.find(*r[0]);
            if (id == pkg_ids_.end() || !devel_rpms.contains(id->second)) continue;
            // A new entry starts at 0 and the rows of one package add up: "a.h/b.h/README" adds 2.
            // A package whose rows have no header still gets an entry of 0.
            std::uint64_t& count = out[id->second];
            for (const auto& name : tool::py_split(*r[1], "/"))
                if (tool::ends_with(name, ".h")) ++count;
        }
    } catch (const std::exception& e) {
        // Only the order of the header comparisons rests on it.
        tool::logger().warning("file lists not read for the header counts: " + std::string(e.what()));
        // Counts from a partly read list would mislead the ordering, so none are kept.
        out.clear();
    }
    return out;
}

// Finds the kernel package that lists a "config-" file, unpacks it and parses that file. Failures
// to fetch or unpack are logged and leave kernel_configuration unfilled.
void Repo::read_kernel_configuration() {
    if (kernel_bin_rpms.empty()) return;
    RpmPtr holder;
    std::string config_name;
    if (auto* filelists = manager->connections.find("filelists_db")) {
        // The file lists know packages by checksum only.
        auto rows = tool::repo::primary::boot_file_lists(**filelists);
        // Collecting the rows by package name makes the choice below follow name order, not the
        // order of the database rows.
        std::map<std::string, std::string> by_name;
        for (const auto& r : rows) {
            if (!r[0] || !r[1]) continue;
            auto id = pkg_ids_.find(*r[0]);
            if (id != pkg_ids_.end()) by_name[id->second] = *r[1];
        }
        for (const auto& [name, filenames] : by_name) {
            auto* rpm = kernel_bin_rpms.find(name);
            if (!rpm) continue;
            // The first match in sorted order is taken: "vmlinuz-5.10/config-5.10" gives
            // "config-5.10". The name is joined to a path later, so it must be usable as a plain
            // file name.
            std::vector<std::string> names = tool::py_split(filenames, "/");
            std::sort(names.begin(), names.end());
            for (const auto& n : names)
                if (tool::starts_with(n, "config-") && tool::fs::usable_file_name(n)) {
                    holder = *rpm;
                    config_name = n;
                    break;
                }
            if (holder) break;
        }
    }
    // With no configuration listed, only the version is set, and only if a package named exactly
    // "kernel" exists.
    if (!holder) {
        if (auto* kernel = kernel_bin_rpms.find("kernel")) kernel_ver = (*kernel)->vrd();
        return;
    }
    // Set before unpacking, so the version is known even when the unpack fails.
    kernel_ver = holder->vrd();
    // A tree of this run's own, claimed as the packages' are, and gone once read: another run on
    // the same work folder unpacks and removes its own.
    const auto tree = collector::UnpackDir::create(package_dir(), "_" + tool::ospath::basename(holder->uri()) + "_",
                                                   std::string(kUnpackMark), true);
    collector::CpioResult result;
    try {
        result = collector::RpmBase::perform_cpio(holder->uri(), tree->path(), holder->checksum);
    } catch (const tool::BaseCustomException& e) {
        // As an unpack failure: the comparison goes on without the configuration.
        result = {-1, std::nullopt, e.message};
    }
    if (result.status != 0) {
        tool::logger().error("read kernel configuration of " + holder->nevr() + " error: " + result.err);
        return;
    }
    // Read below the unpacked tree only: a package whose /boot is a link would otherwise give the
    // host's configuration, or block on a FIFO there.
    std::optional<std::string> text = tool::read_file_below(tree->path(), tool::ospath::join("boot", config_name));
    if (!text) return;
    kernel_configuration = parse_kernel_config(*text);
}

// Clears comps_repo because the connection belongs to the manager. The package maps stay filled.
void Repo::repo_post() {
    if (manager) manager->clean();
    comps_repo = nullptr;
}

}  // namespace mirrorcompare
