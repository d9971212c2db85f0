/*
 * Sorts files into kinds by the MIME type libmagic reports, adding the name's ending where the
 * type alone is too coarse. get_filekind returns the type and check_filekind compares it with a
 * list through mime_in; the named tests build on these two and on name patterns. Since a link is
 * typed as a link, the ELF tests resolve it first: is_elf on the host, is_elf_within through
 * resolve_within inside an unpacked tree.
 */
#include "ovcheck/utils/filekind.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "collector/magicfile.hpp"
#include "collector/pathglob.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/fd.hpp"

namespace ovcheck {

namespace {

bool ends_with_any(const std::string& s, std::initializer_list<const char*> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](const char* x) { return s.ends_with(x); });
}

}  // namespace

const std::vector<std::string>& elf_mime_types() {
    static const std::vector<std::string> types{"application/x-sharedlib", "application/x-executable",
                                                "application/x-pie-executable"};
    return types;
}

bool mime_in(const std::string& type, const std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), type) != list.end()) return true;
    return type == "application/java-archive" && std::find(list.begin(), list.end(), "application/zip") != list.end();
}

std::optional<std::string> Filekind::get_filekind(const std::string& path) {
    if (!tool::ospath::exists(path)) return std::nullopt;
    auto answer = collector::magicfile::mime_answer(path);
    if (answer.encoding.empty()) return std::nullopt;
    return answer.type;
}

bool Filekind::check_filekind(const std::string& inpath, const std::vector<std::string>& mine_type_list) {
    if (!tool::ospath::exists(inpath)) return false;
    auto answer = collector::magicfile::mime_answer(inpath);
    if (answer.encoding.empty()) return false;
    return mime_in(answer.type, mine_type_list);
}

bool Filekind::is_elf(const std::string& filepath) {
    if (tool::ospath::islink(filepath)) {
        auto kind = get_filekind(tool::fs::real_path_lenient(filepath));
        if (kind && mime_in(*kind, elf_mime_types())) return true;
    }
    return check_filekind(filepath, elf_mime_types());
}

bool Filekind::is_elf_within(const std::string& filepath, const std::string& root) {
    if (tool::ospath::islink(filepath)) {
        std::string rel = tool::ospath::relpath(filepath, root);
        // A path such as "../other/x" shows that the link itself lies outside root, so it is
        // refused before any resolving.
        if (rel.starts_with("..")) return false;
        auto real = resolve_within(root, rel);
        if (!real) return false;
        auto kind = get_filekind(*real);
        return kind && mime_in(*kind, elf_mime_types());
    }
    return check_filekind(filepath, elf_mime_types());
}

bool Filekind::is_jar(const std::string& filepath) {
    // Both tests must hold: a zip named a.zip fails on the name, a text named a.jar on the type.
    return check_filekind(filepath, {"application/zip"}) && filepath.ends_with(".jar");
}

bool Filekind::is_rpm(const std::string& filepath) { return check_filekind(filepath, {"application/x-rpm"}); }

bool Filekind::is_text(const std::string& filepath) {
    auto mime = get_filekind(filepath);
    if (!mime || mime->empty()) return false;
    if (!mime->starts_with("text/")) return false;
    // Sources can have text types as well, so they are taken out by name: main.py is not text
    // here, notes.txt is.
    if (is_python(filepath)) return false;
    if (is_java(filepath)) return false;
    return true;
}

bool Filekind::is_python(const std::string& filepath) {
    // Compiled extension modules are shared objects by content, so the name decides:
    // "_x.cpython-311-x86_64-linux-gnu.so" matches the pattern.
    if (collector::pathglob::wildcard_match("*.cpython-*-linux-gnu.so", filepath) || filepath.ends_with(".abi3.so"))
        return true;
    return ends_with_any(filepath, {".py", ".pyc"});
}

bool Filekind::is_java(const std::string& filepath) {
    // Archives and classes need both type and ending, while a .java source is accepted by its
    // ending alone.
    if (check_filekind(filepath, {"application/zip", "application/x-java-applet"}) &&
        ends_with_any(filepath, {".jar", ".class"}))
        return true;
    return filepath.ends_with(".java");
}

std::optional<std::string> resolve_within(const std::string& root, const std::string& rel) {
    // O_PATH gives a handle for lookups without read permission on the directory; O_DIRECTORY
    // makes a root that is a plain file fail here.
    const tool::fs::Fd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return std::nullopt;
    std::vector<std::string> names;
    if (tool::fs::real_names(top.get(), rel.empty() ? "." : rel, tool::fs::RealPath::strict, names) != 0)
        return std::nullopt;
    std::string out = root;
    // names holds the resolved components: root "/t" with usr, lib and a.so gives
    // "/t/usr/lib/a.so".
    for (const auto& name : names) out += "/" + name;
    return out;
}

}  // namespace ovcheck
