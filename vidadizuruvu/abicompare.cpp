#include <abg-comparison.h>
#include <abg-corpus.h>
#include <abg-dwarf-reader.h>
#include <abg-elf-based-reader.h>
#include <abg-elf-reader.h>
#include <abg-fe-iface.h>
#include <abg-ir.h>
#include <abg-tools-utils.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/fd.hpp"
#include "vidadizuruvu/abicompare_internal.hpp"
#include "vidadizuruvu/confine_internal.hpp"

namespace vidadizuruvu {

namespace {

using abigail::elf_based_reader_sptr;
using abigail::fe_iface;
using abigail::comparison::corpus_diff_sptr;
using abigail::comparison::diff_context;
using abigail::comparison::diff_context_sptr;
using abigail::comparison::diff_sptr;
using abigail::ir::corpus_sptr;
using abigail::ir::decl_base;
using abigail::ir::elf_symbol_sptr;
using abigail::ir::environment;

struct Entry {
    std::string kind, file, symbol, old_def, new_def, desc;
};

/// Why `path` cannot be compared, or "" when it is a readable ELF file.
std::string check_object(const std::string& path) {
    // Non-blocking: a FIFO must not hold the comparison; only regular files are read.
    const tool::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return "cannot read " + path + ": " + std::strerror(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return path + " is not an ELF file";
    unsigned char magic[4] = {};
    const ssize_t n = ::read(fd.get(), magic, sizeof magic);
    if (n < 0) return "cannot read " + path + ": " + std::strerror(errno);
    if (n < 4 || std::memcmp(magic,
                             "\x7f"
                             "ELF",
                             4) != 0)
        return path + " is not an ELF file";
    return "";
}

/// libabigail's own words for a reading status, on one line.
std::string status_text(fe_iface::status status) {
    std::string text;
    for (const std::string& line : tool::py_splitlines(abigail::status_to_diagnostic_string(status))) {
        const std::string part = tool::py_strip(line);
        if (part.empty()) continue;
        if (!text.empty()) text += "; ";
        text += part;
    }
    return text.empty() ? "debug information unreadable" : text;
}

/// Progress on standard error, so that a worker killed inside libabigail still tells the
/// library which object it was reading.
void tell_reading(const std::string& path) {
    const std::string line = "reading the debug information of " + path + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
}

/// One object read by libabigail; the reader stays alive as long as its corpus.
struct Side {
    std::string path;
    std::string root;
    char* root_ptr = nullptr;
    std::vector<char**> roots;
    std::shared_ptr<fe_iface> reader;
    corpus_sptr corpus;
    /// Why its debug information could not be read ("" when it was, or when none was looked for).
    std::string unreadable;

    /// False only where libabigail's CTF test is sure to say no: the object has no CTF section
    /// and no CTF archive lies beside it or in a debug root, the only other places that test
    /// looks. That test opens the object once more; the reader at hand answers the first part.
    bool may_have_ctf(const abigail::elf_based_reader& reader) const {
        if (reader.find_ctf_section()) return true;
        const std::string archive = tool::ospath::basename(path) + ".ctfa";
        if (tool::ospath::lexists(tool::ospath::join(tool::ospath::dirname(path), archive))) return true;
        return std::any_of(roots.begin(), roots.end(), [&](char** root) {
            return *root && tool::ospath::lexists(tool::ospath::join(*root, archive));
        });
    }

    /// The reader libabigail's own choice gives (DWARF, else CTF when only that is there), with
    /// one opening of the object fewer: that choice opens it once to look for DWARF and then
    /// again to read it, and each opening searches every debug folder for split debug info.
    elf_based_reader_sptr best_reader(environment& env) {
        using abigail::tools_utils::FILE_TYPE_ELF;
        if (abigail::tools_utils::guess_file_type(path) != FILE_TYPE_ELF) return nullptr;
        elf_based_reader_sptr dwarf = abigail::dwarf::create_reader(path, roots, env, /*read_all_types=*/false);
        if (dwarf && !dwarf->dwarf_debug_info() && may_have_ctf(*dwarf) &&
            abigail::tools_utils::file_has_ctf_debug_info(path, roots))
            return abigail::tools_utils::create_best_elf_based_reader(path, roots, env,
                                                                      abigail::ir::corpus::DWARF_ORIGIN,
                                                                      /*show_all_types=*/false);
        return dwarf;
    }

    /// Reads the object with its debug root as the only place to look for split debug info.
    /// Debug information that libabigail cannot read is no failure: `unreadable` says why.
    std::string read(environment& env) {
        if (std::string why = check_object(path); !why.empty()) return why;
        if (!root.empty()) {
            root_ptr = root.data();
            roots.push_back(&root_ptr);
        }
        tell_reading(path);
        fe_iface::status status = fe_iface::STATUS_UNKNOWN;
        try {
            elf_based_reader_sptr dwarf = best_reader(env);
            if (!dwarf) return "cannot read " + path + ": no reader for its debug information";
            reader = dwarf;
            corpus = dwarf->read_corpus(status);
        } catch (const std::exception& e) {
            unreadable = std::string("libabigail failed: ") + e.what();
            return "";
        }
        if (status & fe_iface::STATUS_NO_SYMBOLS_FOUND) return "cannot read the ELF symbols of " + path;
        // Without a debug root an object without DWARF is simply compared by its symbols; with
        // one, or with DWARF that refers to a missing alternate file, the DWARF is unreadable.
        if (!corpus || (status & fe_iface::STATUS_ALT_DEBUG_INFO_NOT_FOUND) ||
            (!root.empty() && (status & fe_iface::STATUS_DEBUG_INFO_NOT_FOUND)))
            unreadable = status_text(status);
        return "";
    }

    /// Reads the object's ELF symbol table only: no DWARF is opened, so no type is known.
    std::string read_symbols(environment& env) {
        if (std::string why = check_object(path); !why.empty()) return why;
        auto elf = std::make_shared<abigail::elf::reader>(path, roots, env);
        reader = elf;
        fe_iface::status status = fe_iface::STATUS_UNKNOWN;
        corpus = elf->read_corpus(status);
        if (!corpus || (status & fe_iface::STATUS_NO_SYMBOLS_FOUND)) return "cannot read the ELF symbols of " + path;
        return "";
    }
};

std::string symbol_text(const elf_symbol_sptr& sym) { return sym ? sym->get_id_string() : ""; }

template <typename Decl>
std::string symbol_of(const Decl& d) {
    if (const auto& sym = d.get_symbol()) return sym->get_id_string();
    if (!d.get_linkage_name().empty()) return d.get_linkage_name();
    return d.get_pretty_representation();
}

/// The source file that declares `d` as DWARF names it, else the object's file name.
std::string file_of(const decl_base& d, const std::string& object) {
    const abigail::ir::location& loc = d.get_location();
    if (loc) {
        std::string path;
        unsigned line = 0, column = 0;
        loc.expand(path, line, column);
        if (!path.empty()) return path;
    }
    return tool::ospath::basename(object);
}

std::string report_text(const diff_sptr& d) {
    std::ostringstream os;
    d->report(os, "");
    std::string text = os.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

/// A diff context set as abidiff sets it by default: harmless changes filtered out, redundant
/// changes reported once, symbols no debug info describes shown.
diff_context_sptr abidiff_context() {
    diff_context_sptr ctxt(new diff_context);
    ctxt->show_redundant_changes(false);
    ctxt->show_locs(true);
    ctxt->show_linkage_names(true);
    ctxt->show_added_fns(true);
    ctxt->show_added_vars(true);
    ctxt->show_symbols_unreferenced_by_debug_info(true);
    ctxt->show_added_symbols_unreferenced_by_debug_info(true);
    ctxt->switch_categories_off(abigail::comparison::get_default_harmless_categories_bitmap());
    return ctxt;
}

/// Names and paths from an object may hold bytes that are not UTF-8; the record must stay
/// readable JSON, so such bytes become U+FFFD.
std::string text(const std::string& s) { return tool::decode_utf8_replace(s); }

void sort_by_symbol(std::vector<Entry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.symbol < b.symbol; });
}

/// The record of the differences between two read objects.
tool::Json diff_record(const Side& first, const Side& second) {
    const std::string& old_so = first.path;
    const std::string& new_so = second.path;
    diff_context_sptr ctxt = abidiff_context();
    corpus_diff_sptr changes = abigail::comparison::compute_diff(first.corpus, second.corpus, ctxt);
    changes->apply_filters_and_suppressions_before_reporting();

    // removed, changed, added functions; removed, changed, added variables
    std::array<std::vector<Entry>, 6> groups;
    const std::string old_name = tool::ospath::basename(old_so);
    const std::string new_name = tool::ospath::basename(new_so);

    for (const auto& [id, fn] : changes->deleted_functions())
        groups[0].push_back({"removed_func", file_of(*fn, old_so), symbol_of(*fn), fn->get_pretty_representation(), "",
                             "removed"});
    for (const auto& [id, sym] : changes->deleted_unrefed_function_symbols())
        groups[0].push_back({"removed_func", old_name, symbol_text(sym), symbol_text(sym), "", "removed"});
    // Reported in libabigail's order, so a change met twice is described in full the first time
    // as abidiff describes it.
    for (const auto& d : changes->changed_functions_sorted()) {
        if (!d || d->is_filtered_out()) continue;
        auto fn = d->first_function_decl();
        auto fn2 = d->second_function_decl();
        groups[1].push_back({"changed_func", file_of(*fn, old_so), symbol_of(*fn), fn->get_pretty_representation(),
                             fn2->get_pretty_representation(), report_text(d)});
    }
    for (const auto& [id, fn] : changes->added_functions())
        groups[2].push_back({"added_func", file_of(*fn, new_so), symbol_of(*fn), "", fn->get_pretty_representation(),
                             "added"});
    for (const auto& [id, sym] : changes->added_unrefed_function_symbols())
        groups[2].push_back({"added_func", new_name, symbol_text(sym), "", symbol_text(sym), "added"});

    for (const auto& [id, var] : changes->deleted_variables())
        groups[3].push_back({"removed_var", file_of(*var, old_so), symbol_of(*var), var->get_pretty_representation(),
                             "", "removed"});
    for (const auto& [id, sym] : changes->deleted_unrefed_variable_symbols())
        groups[3].push_back({"removed_var", old_name, symbol_text(sym), symbol_text(sym), "", "removed"});
    for (const auto& d : changes->changed_variables_sorted()) {
        if (!d || d->is_filtered_out()) continue;
        auto var = d->first_var();
        auto var2 = d->second_var();
        groups[4].push_back({"changed_var", file_of(*var, old_so), symbol_of(*var), var->get_pretty_representation(),
                             var2->get_pretty_representation(), report_text(d)});
    }
    for (const auto& [id, var] : changes->added_variables())
        groups[5].push_back({"added_var", file_of(*var, new_so), symbol_of(*var), "", var->get_pretty_representation(),
                             "added"});
    for (const auto& [id, sym] : changes->added_unrefed_variable_symbols())
        groups[5].push_back({"added_var", new_name, symbol_text(sym), "", symbol_text(sym), "added"});

    tool::Json rec = tool::Json::object();
    rec["retcode"] = 0;
    rec["retmsg"] = "";
    tool::Json totals = tool::Json::array();
    tool::Json data = tool::Json::array();
    for (auto& group : groups) {
        sort_by_symbol(group);
        totals.push_back(group.size());
        for (const Entry& e : group)
            data.push_back(tool::Json::array({e.kind, text(e.file), text(e.symbol), text(e.old_def), text(e.new_def),
                                              text(e.desc)}));
    }
    rec["rettotal"] = std::move(totals);
    rec["retdata"] = std::move(data);
    return rec;
}

}  // namespace

tool::Json compare_objects(const std::string& old_so, const std::string& old_debug_root, const std::string& new_so,
                           const std::string& new_debug_root, bool symbols_only, const Deliver& deliver) {
    auto done = [&](tool::Json rec) {
        if (deliver) deliver(rec);
        return rec;
    };
    // Each side is read with nothing but its own package to look in (see confine.hpp).
    const std::vector<std::string> objects = {old_so, new_so};
    std::string note;
    if (!symbols_only) {
        environment env;
        Side first{old_so, old_debug_root};
        Side second{new_so, new_debug_root};
        confine::reading(objects, old_debug_root);
        if (std::string why = first.read(env); !why.empty()) return done(failure_record(why));
        if (first.unreadable.empty()) {
            confine::reading(objects, new_debug_root);
            if (std::string why = second.read(env); !why.empty()) return done(failure_record(why));
            if (second.unreadable.empty()) return done(diff_record(first, second));
        }
        const Side& bad = first.unreadable.empty() ? second : first;
        note = without_debug_note(bad.path, bad.unreadable);
    }
    // Types known on one side only would show as changes that are none: both sides are compared
    // by their symbol tables alone, as objects without debug information are.
    environment env;
    Side first{old_so, ""};
    Side second{new_so, ""};
    confine::reading(objects, "");
    if (std::string why = first.read_symbols(env); !why.empty()) return done(failure_record(why));
    if (std::string why = second.read_symbols(env); !why.empty()) return done(failure_record(why));
    tool::Json rec = diff_record(first, second);
    rec["retmsg"] = text(note);
    return done(std::move(rec));
}

}  // namespace vidadizuruvu
