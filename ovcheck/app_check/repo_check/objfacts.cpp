#include "ovcheck/app_check/repo_check/objfacts.hpp"

#include "tool/exception.hpp"
#include "tool/pytext.hpp"

namespace ovcheck::app_check::repo_check {

namespace {
tool::Json opt(const std::optional<std::string>& v) { return v ? tool::Json(*v) : tool::Json(nullptr); }
tool::Json opt(const std::optional<std::vector<std::string>>& v) { return v ? tool::Json(*v) : tool::Json(nullptr); }
}  // namespace

tool::Json SOInfo::as_dict() const {
    tool::Json d = tool::Json::object();
    d["soname"] = soname;
    d["pkg_type"] = nullptr;
    d["prov_soname"] = prov_soname();
    return d;
}

tool::Json SymInfo::as_dict() const {
    tool::Json d = tool::Json::object();
    d["function_name"] = function_name;
    d["st_shndx"] = st_shndx;
    d["bind"] = bind;
    d["type"] = type;
    d["prov_soname"] = opt(prov_soname);
    d["function_name_version"] = function_name_version;
    return d;
}

void ELFInfo::set_attr(const tool::Json& key, const std::optional<std::string>& text) {
    if (!key.is_string()) return;
    std::string k = tool::py_lower(key.get<std::string>());
    if (k == "dt_debug") dt_debug = true;
    else if (k == "dt_hash") dt_hash = true;
    else if (k == "dt_gnu_hash") dt_gnu_hash = true;
    else if (k == "dt_rpath" || k == "dt_runpath") {
        if (!text) throw tool::ValueError("dynamic entry " + k + " carries no path text");
        (k == "dt_rpath" ? dt_rpath : dt_runpath) = tool::py_split(*text, ":");
    }
}

void ELFInfo::add_requires(const std::string& so, const std::string& version, const std::optional<std::string>& m) {
    requires_.emplace_back(so, version, m ? *m : marker);
}

void ELFInfo::add_provides(const std::string& so, const std::string& version, const std::optional<std::string>& m) {
    provides.emplace_back(so, version, m ? *m : marker);
}

void ELFInfo::add_sym(SymInfo sym) {
    bool undef = sym.st_shndx.is_string() && sym.st_shndx.get_ref<const std::string&>() == "SHN_UNDEF";
    auto& index = undef ? und_index_ : self_index_;
    if (!index.insert(sym.function_name_version).second) return;
    (undef ? und_syms : self_syms).push_back(std::move(sym));
}

std::vector<const SOInfo*> ELFInfo::needed() const {
    std::vector<const SOInfo*> out;
    for (auto& r : requires_)
        if (r.soname != "rtld") out.push_back(&r);
    return out;
}

std::vector<std::string> ELFInfo::needed_list() const {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto* r : needed())
        if (seen.insert(r->soname).second) out.push_back(r->soname);
    return out;
}

std::vector<const SymInfo*> ELFInfo::external_syms() const {
    std::vector<const SymInfo*> out;
    for (auto& s : self_syms)
        if ((s.type == "STT_FUNC" || s.type == "STT_LOOS") && (s.bind == "STB_GLOBAL" || s.bind == "STB_WEAK"))
            out.push_back(&s);
    return out;
}

std::vector<const SymInfo*> ELFInfo::all_func_list() const {
    std::vector<const SymInfo*> out;
    for (auto& s : self_syms) out.push_back(&s);
    for (auto& s : und_syms) out.push_back(&s);
    return out;
}

tool::Json ELFInfo::as_dict() const {
    auto caps = [](const std::vector<SOInfo>& list) {
        tool::Json a = tool::Json::array();
        for (auto& s : list) a.push_back(s.prov_soname());
        return a;
    };
    auto syms = [](const std::vector<SymInfo>& list) {
        tool::Json a = tool::Json::array();
        for (auto& s : list) a.push_back(s.as_dict());
        return a;
    };
    tool::Json d = tool::Json::object();
    d["app_path"] = app_path;
    d["elf_name"] = elf_name;
    d["requires"] = caps(requires_);
    d["provides"] = caps(provides);
    d["machine"] = machine;
    d["is_dso"] = is_dso;
    d["dt_debug"] = dt_debug;
    d["dt_hash"] = dt_hash;
    d["dt_gnu_hash"] = dt_gnu_hash;
    d["soname"] = opt(soname);
    d["interp"] = opt(interp);
    d["marker"] = marker;
    d["runpath"] = opt(runpath());
    d["rpath"] = opt(rpath());
    d["ei_osabi"] = ei_osabi;
    d["und_syms"] = syms(und_syms);
    d["self_syms"] = syms(self_syms);
    return d;
}

}  // namespace ovcheck::app_check::repo_check
