/*
 * Turns a repository's repodata into package records: repomd.xml is searched for the primary entry
 * and later for the filelists entry, and each of those documents is walked one package at a time.
 * The primary pass creates the records and puts them in rpmdict under their package file name; the
 * filelists pass rebuilds that name from its own values and appends paths to the record it finds.
 * The primary pass therefore has to come first. Each pass fetches repomd.xml anew, and the digest
 * and sizes announced there travel with the document's URL into the download.
 */
#include "ovcheck/app_check/repo_check/repo/mirrorreader.hpp"

#include "ovcheck/app_check/repo_check/repo/markuptree.hpp"
#include "ovcheck/utils/download.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/formats/xmlnodes.hpp"
#include "tool/net/http.hpp"
#include "tool/repo/repomd.hpp"

namespace ovcheck {

namespace {

// A name without its namespace prefix.
std::string local_name(const char* name) {
    // The cut is at the first colon: "repo:repomd" gives "repomd", and a name without a colon
    // comes back whole.
    std::string_view n(name);
    size_t colon = n.find(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

const tool::Json& at(const tool::Json& obj, const std::string& key) {
    return tool::json_getitem(obj, key, [](const tool::Json&, const std::string& k) {
        return "the metadata holds no element to read " + tool::py_repr(k) + " from";
    });
}

std::string text_at(const tool::Json& obj, const std::string& key) {
    const tool::Json& v = at(obj, key);
    // An element with attributes converts to a mapping and an empty one is no text either;
    // refusing both here gives an error that names the key.
    if (!v.is_string()) throw tool::TypeError("'" + key + "' is not a text");
    return v.get<std::string>();
}

// "format" "provides" "entry", or an empty list when a level is missing.
tool::Json capability_entries(const tool::Json& format, const char* kind) {
    // The result takes two shapes: several entries are a list, a single one is the bare mapping.
    // add_entries in pkgrecord.cpp accepts both.
    auto it = format.find(kind);
    if (it == format.end() || !it->is_object()) return tool::Json::array();
    auto entry = it->find("entry");
    if (entry == it->end()) return tool::Json::array();
    return *entry;
}

}  // namespace

RpmDict Mirrorreader::fetch(const std::string& repo_url) {
    Mirrorreader reader(repo_url);
    logger().info("开始解析repodata仓库");
    reader.fetch_info_from_primary();
    reader.fetch_files_from_filelists();
    logger().info("repodata仓库解析完成");
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // dictionary would be copied.
    return std::move(reader.rpmdict);
}

std::optional<std::string> Mirrorreader::fetch_url_from_repomd(const std::optional<std::string>& _type) const {
    if (!_type) {
        // Nothing to look for: the index is still fetched and read.
        fetch_entry_from_repomd("");
        return std::nullopt;
    }
    auto found = fetch_entry_from_repomd(*_type);
    if (!found) return std::nullopt;
    return found->first;
}

std::optional<std::pair<std::string, Announced>> Mirrorreader::fetch_entry_from_repomd(const std::string& _type) const {
    logger().info("开始解析repomd.xml");
    // The base needs its trailing slash: by the usual URL rules "os/" keeps that folder in the
    // result, while a bare "os" would be replaced by "repodata".
    const std::string url = tool::http::resolve_url(repo_url, "repodata/repomd.xml");
    const std::string body = Download::request(url).content;
    pugi::xml_document doc;
    try {
        tool::repo::load(doc, body);
    } catch (const tool::XmlNotWellFormed& e) {
        // Rethrown as the type Markuptree uses for malformed XML, so a broken index and a broken
        // primary look alike to the caller.
        throw XMLParseError(std::string("解析xml失败 ") + e.what());
    }
    pugi::xml_node root = doc.document_element();
    // A missing root, data list or location is reported as a tool::KeyError naming the absent key,
    // as if the index were a nested mapping.
    if (local_name(root.name()) != "repomd") throw tool::KeyError("repomd");
    const std::vector<tool::repo::Entry> entries = tool::repo::entries(root);
    if (entries.empty()) throw tool::KeyError("data");
    for (const tool::repo::Entry& e : entries) {
        // An empty type matches nothing, not even an entry without a type, so such a call still
        // checks the root and the data list but returns no entry. Otherwise the first entry of the
        // type wins.
        if (_type.empty() || e.type != _type) continue;
        // Checked only for the entry that matched; an entry of another type may lack its location
        // without harm.
        if (!e.has_location) throw tool::KeyError("location");
        if (!e.location) throw tool::KeyError("@href");
        logger().info("repomd.xml解析完成");
        // Locations are relative to the repository, not to repomd.xml: "repodata/primary.xml.gz"
        // resolved against the index's own URL would end up in "repodata/repodata/".
        return std::make_pair(tool::http::resolve_url(repo_url, *e.location),
                              Announced{e.digest(), e.size_bytes(), e.open_size_bytes()});
    }
    return std::nullopt;
}

void Mirrorreader::walk_packages(const std::string& type, const char* root_key,
                                 const std::function<void(const tool::Json&)>& visit) const {
    // Holds the Announced that is passed on by pointer below, so it has to live until the walk is
    // over.
    auto found = fetch_entry_from_repomd(type);
    // Without the document the fetch of "no location" fails, as a download of the address None.
    if (!found) throw DownloadError("获取None网络数据失败");
    // One package at a time: the same values, in the same order, as walking the whole mapping.
    Markuptree::each_child_from_url(found->first, root_key, "package", visit, &found->second);
}

void Mirrorreader::fetch_pkg_from_primary(const std::function<void(const tool::Json&)>& visit) const {
    walk_packages("primary", "metadata", visit);
}

void Mirrorreader::fetch_pkg_from_filelists(const std::function<void(const tool::Json&)>& visit) const {
    walk_packages("filelists", "filelists", visit);
}

void Mirrorreader::fetch_info_from_primary() {
    logger().info("开始解析primary.xml");
    fetch_pkg_from_primary([&](const tool::Json& pkg) {
        const tool::Json& version = at(pkg, "version");
        auto record = std::make_shared<Pkgrecord>(text_at(pkg, "name"), text_at(version, "@epoch"),
                                                  text_at(version, "@ver"), text_at(version, "@rel"),
                                                  text_at(pkg, "arch"));
        const tool::Json& format = at(pkg, "format");
        // The "format" element is required, but a package without provides or requires just gets
        // no capabilities.
        record->add_provides(capability_entries(format, "provides"));
        record->add_requires(capability_entries(format, "requires"));
        record->repo_url = repo_url;
        record->package_url = tool::http::resolve_url(repo_url, text_at(at(pkg, "location"), "@href"));
        // The size is optional: when it is missing, unreadable as a number or negative,
        // package_size stays unset and the later download gets no size to stop at. "4096" gives
        // 4096, "-1" gives nothing.
        if (auto size = pkg.find("size"); size != pkg.end() && size->is_object()) {
            auto bytes = size->find("@package");
            std::optional<long long> n = bytes != size->end() && bytes->is_string()
                                             ? tool::py_int(bytes->get<std::string>())
                                             : std::nullopt;
            if (n && *n >= 0) record->package_size = static_cast<unsigned long long>(*n);
        }
        // The element itself must exist, though it may be empty.
        const tool::Json& srpm = at(format, "sourcerpm");
        // An empty element converts to an empty mapping.
        record->_srpm = srpm.is_string() ? srpm.get<std::string>() : "";
        // Stored last, so a package that lacks a required value leaves no half-filled record
        // behind. The key has no epoch: two packages that differ only in epoch share it, and the
        // later one replaces the earlier.
        rpmdict.put(record->rpm_name, record);
    });
    logger().info("primary.xml解析完成");
}

void Mirrorreader::fetch_files_from_filelists() {
    logger().info("开始解析filelists.xml");
    fetch_pkg_from_filelists([&](const tool::Json& pkg) {
        const tool::Json& version = at(pkg, "version");
        // Must match the way Pkgrecord builds rpm_name, or no lookup succeeds: "zlib", "1.2", "3"
        // and "x86_64" give "zlib-1.2-3.x86_64.rpm". Name and architecture are attributes here but
        // child elements in the primary.
        std::string key = text_at(pkg, "@name") + "-" + text_at(version, "@ver") + "-" + text_at(version, "@rel") +
                          "." + text_at(pkg, "@arch") + ".rpm";
        auto add = [&](const std::string& path) {
            // Looked up per path, so a package that lists no files, or only folders, may be absent
            // from the primary without an error.
            RecordPtr record = rpmdict.find(key);
            if (!record) throw tool::KeyError(key);
            record->add_filelists(path);
        };
        auto add_mapping = [&](const tool::Json& entry) {
            auto type = entry.find("@type");
            std::string kind = type != entry.end() && type->is_string() ? type->get<std::string>() : "";
            // Other types than "dir" are kept. The type is tested before the text is read, so a
            // folder entry without text raises nothing.
            if (kind != "dir") add(text_at(entry, "#text"));
        };
        auto files = pkg.find("file");
        if (files == pkg.end()) return;
        // The converter's shape depends on the document: several "file" elements form a list, a
        // lone one with text only is a string, and a lone one with attributes is a mapping.
        if (files->is_array()) {
            for (auto& item : *files) {
                if (item.is_string())
                    add(item.get<std::string>());
                else if (item.is_object())
                    add_mapping(item);
            }
        } else if (files->is_string()) {
            add(files->get<std::string>());
        } else if (files->is_object()) {
            add_mapping(*files);
        }
    });
    logger().info("filelists.xml解析完成");
}

}  // namespace ovcheck
