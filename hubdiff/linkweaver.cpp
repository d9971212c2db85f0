/*
 * Judges what adding, changing or removing one package does to the dependencies of a repository
 * and returns the verdict as JSON. compare() picks the scenario from the sides that are present
 * and the tag action, cuts the capability lists down to the entries that matter and passes them to
 * the compare_* methods. Those ask the repository database through check_effect() and use the
 * build's own packages either as a further source of providers or as names to drop from the
 * affected ones. During compare() the queries share one database session through the session_
 * member, so an analyser must not run two compare() calls at once.
 */
#include "hubdiff/linkweaver.hpp"

#include <algorithm>
#include <unordered_set>

#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"
#include "tool/repo/primarydb.hpp"

namespace hubdiff {

namespace {

using Strings = std::vector<std::string>;

// The descriptions in the records carry HTML markup of their own, so whatever renders them must
// not escape it.
const char* const kNotProvided = "<span style=\"color: red;\">not found provided</span>";
const char* const kNoEffect = "无影响";

// The distinct entries of `items` that none of `excluded` holds, in first-occurrence order.
Strings difference(const Strings& items, std::initializer_list<const Strings*> excluded) {
    // One set does both jobs: it starts with the excluded entries and then also takes each entry
    // kept. With items a, b, a, c and c excluded, the result is a, b. Matching is on the exact
    // text, so "foo = 1" and "foo = 2" are different entries.
    std::unordered_set<std::string> drop;
    for (const Strings* e : excluded) drop.insert(e->begin(), e->end());
    Strings out;
    for (const std::string& s : items)
        if (drop.insert(s).second) out.push_back(s);
    return out;
}

// check_item is the new side and compare_item the old one; an empty string stands for a side
// without a counterpart.
tool::Json record(const std::string& check_item, const std::string& compare_item, const std::string& change_type,
                  const std::string& effect_range) {
    tool::Json r = tool::Json::object();
    r["check_item"] = check_item;
    r["compare_item"] = compare_item;
    r["change_type"] = change_type;
    r["effect_range"] = effect_range;
    return r;
}

// Clears the running compare's database entry whatever way compare() is left.
struct SessionScope {
    // A reference to the analyser's own pointer member, so that the destructor resets the member
    // and not a copy.
    std::optional<mirrorkeeper>*& slot;
    ~SessionScope() { slot = nullptr; }
};

}  // namespace

// Only stores its arguments; no database is touched until a query runs. The data members set here
// are const, so another build, repository or tag action needs another analyser.
RpmRelationshipAnalyser::RpmRelationshipAnalyser(BuiltPkgs builtpkgs, std::vector<std::string> format_rpms,
                                                 std::string repo_url, std::string db_dir, std::string arch,
                                                 std::optional<std::string> tag_action)
    : _arch(std::move(arch)),
      builtpkgs(std::move(builtpkgs)),
      builtpkgs_name(std::move(format_rpms)),
      repo_url(std::move(repo_url)),
      db_dir(std::move(db_dir)),
      tag_action(std::move(tag_action)) {}

std::vector<std::string> RpmRelationshipAnalyser::analyse_name(const std::string& item) {
    return collector::BinaryRpm::analyse_name(item);
}

// ---------------------------------------------------------------- effect query

std::string RpmRelationshipAnalyser::flags_map(const std::string& flags) {
    // Only the five word forms are translated. An operator that is already a symbol, or an empty
    // one, passes through unchanged, so callers may hand over either form.
    if (flags == "GT") return ">";
    if (flags == "GE") return ">=";
    if (flags == "LT") return "<";
    if (flags == "LE") return "<=";
    if (flags == "EQ") return "=";
    return flags;
}

std::string RpmRelationshipAnalyser::format_effect(const std::vector<std::string>& effect_range) {
    return "<span style=\"color: red;\">" + tool::py_join(effect_range, " ; ") + "</span>";
}

std::vector<std::string> RpmRelationshipAnalyser::check_effect(const std::string& name, const std::string& flags,
                                                               const std::string& vr, const std::string& table) {
    // Checked before any database is fetched.
    const tool::repo::primary::HolderLookup lookup(table, name, flags_map(flags), vr);
    // Inside compare() session_ points to an optional that the first query fills and later queries
    // reuse. A comparison without queries therefore never fetches the database.
    if (session_) {
        if (!*session_) session_->emplace(repo_url, db_dir);
        return lookup.run((*session_)->conn());
    }
    // Outside compare() every call acquires the database for itself, which fetches repomd.xml
    // again each time, and closes it on return.
    mirrorkeeper keeper(repo_url, db_dir);
    return lookup.run(keeper.conn());
}

// ---------------------------------------------------------------- comparisons

std::pair<RpmRelationshipAnalyser::Records, int> RpmRelationshipAnalyser::compare_requires(
    const std::vector<std::string>& check_lists, const std::vector<std::string>& compare_lists) {
    // Each requirement is first looked up in the repository and then among the build's packages.
    // The status is 0 while every requirement has a provider and becomes 2 with the first that has
    // none; later hits don't lower it.
    Records res_comp;
    int compare_res = 0;
    for (const std::string& req : check_lists) {
        // rpmlib(...) entries name features of rpm itself, which no package provides, so looking
        // them up would report them as missing.
        if (req.rfind("rpmlib(", 0) == 0) continue;
        std::string change_type = "add";
        std::string counterpart;
        Strings triple = analyse_name(req);
        for (const std::string& old : compare_lists) {
            if (analyse_name(old)[0] == triple[0]) {
                // The loop runs on after a hit, so the last old requirement of the same name
                // becomes the counterpart. Only names are compared here; the operator and version
                // may differ.
                change_type = "change";
                counterpart = old;
            }
        }
        Strings effect = check_effect(triple[0], triple[1], triple[2], "provides");
        // The build's own packages count only when the repository offers nothing, so a requirement
        // met by a sibling package of the same build is not reported as missing.
        if (effect.empty()) effect = match_self_effect(req);
        std::string description;
        if (!effect.empty()) {
            description = req + " Provided by 【 " + tool::py_join(effect, " ; ") + " 】";
        } else {
            description = kNotProvided;
            compare_res = 2;
        }
        res_comp.push_back(record(req, counterpart, change_type, description));
    }
    return {std::move(res_comp), compare_res};
}

std::pair<RpmRelationshipAnalyser::Records, int> RpmRelationshipAnalyser::compare_add_provides(
    const std::vector<std::string>& check_lists) {
    // A new capability that a package outside the build already provides is a possible conflict.
    // That raises the status to 1, below the 2 that the other comparisons use for a broken
    // dependency.
    Records res_comp;
    int compare_res = 0;
    for (const std::string& cap : check_lists) {
        Strings triple = analyse_name(cap);
        Strings effect = check_effect(triple[0], triple[1], triple[2], "provides");
        std::string line = "provides: " + cap + " name: " + triple[0] + " symbol:" + triple[1] +
                           " version:" + triple[2] + " effect: " + tool::py_repr(effect);
        // Printed before the build's own packages are filtered out, so the output may list
        // providers that the record leaves out.
        tool::print_line(line);
        effect = remove_self_effect(effect);
        std::string description = kNoEffect;
        if (!effect.empty()) {
            description = "Maybe Conflicts with file from package 【 " + format_effect(effect) + " 】";
            compare_res = 1;
        }
        res_comp.push_back(record(cap, "", "add", description));
    }
    return {std::move(res_comp), compare_res};
}

std::pair<RpmRelationshipAnalyser::Records, int> RpmRelationshipAnalyser::compare_change_provides(
    const std::vector<std::string>& check_lists, const std::vector<std::string>& compare_lists) {
    // Takes capabilities that the old package had and the new one lacks as exact text, and finds
    // who still depends on them. With an empty compare_lists every entry counts as deleted.
    Records res_comp;
    int compare_res = 0;
    for (const std::string& old : check_lists) {
        std::string change_type = "delete";
        std::string counterpart;
        Strings triple = analyse_name(old);
        Strings new_triple;
        for (const std::string& cand : compare_lists) {
            Strings t = analyse_name(cand);
            if (t[0] == triple[0]) {
                change_type = "change";
                counterpart = cand;
                new_triple = std::move(t);
                // The first new capability of the same name is the counterpart. Its parsed form is
                // kept for the second lookup below.
                break;
            }
        }
        Strings effect;
        if (change_type == "change") {
            Strings old_list = check_effect(triple[0], triple[1], triple[2], "requires");
            Strings new_list = check_effect(new_triple[0], new_triple[1], new_triple[2], "requires");
            // Packages that the new version still satisfies are not affected. If the old
            // capability serves A and B and the new one serves only A, just B remains.
            effect = difference(old_list, {&new_list});
        } else {
            effect = check_effect(triple[0], triple[1], triple[2], "requires");
        }
        effect = remove_self_effect(effect);
        std::string description = kNoEffect;
        if (!effect.empty()) {
            description = old + " is needed by package 【" + format_effect(effect) + "】";
            compare_res = 2;
        }
        // The old capability goes into compare_item and its replacement into check_item, so the
        // arguments are in the reverse order of the loop variables. For a deletion check_item
        // stays empty.
        res_comp.push_back(record(counterpart, old, change_type, description));
    }
    return {std::move(res_comp), compare_res};
}

// ---------------------------------------------------------------- the compared builds

std::vector<std::string> RpmRelationshipAnalyser::match_self_effect(const std::string& req_item) const {
    Strings requires_list;
    Strings req = analyse_name(req_item);
    for (const auto& [key, pkg] : builtpkgs) {
        for (const std::string& cap : pkg->provides()) {
            Strings pro = analyse_name(cap);
            if (pro[0] != req[0]) continue;
            bool is_pass = false;
            if (!req[1].empty()) is_pass = _compare_version(_parse_version(req[2]), req[1], _parse_version(pro[2]));
            // A requirement without an operator accepts any version of the name. The break below
            // lists a package once even when several of its capabilities match.
            if (req[1].empty() || is_pass) {
                requires_list.push_back(pkg->name());
                break;
            }
        }
    }
    return requires_list;
}

std::vector<std::string> RpmRelationshipAnalyser::remove_self_effect(
    const std::vector<std::string>& effect_range) const {
    if (effect_range.empty()) return effect_range;
    // Entries are dropped by exact text, so builtpkgs_name has to hold names in the same form as
    // the texts that check_effect() returns.
    return difference(effect_range, {&builtpkgs_name});
}

// ---------------------------------------------------------------- version ranges

std::vector<std::string> RpmRelationshipAnalyser::_split_version(const std::string* version) {
    return tool::SQLiteMapping::_split_version(version);
}

RpmRelationshipAnalyser::ParsedVersion RpmRelationshipAnalyser::_parse_version(const std::string& spec_version) {
    return tool::SQLiteMapping::_parse_version(spec_version);
}

std::pair<bool, bool> RpmRelationshipAnalyser::_compare_signle_version(const std::string& require_version,
                                                                       const std::string& symbol,
                                                                       const std::string& target_version) {
    // The lookup's token rule, asked from the offered side.
    return tool::SQLiteMapping::_compare_single_version(target_version, symbol, require_version);
}

bool RpmRelationshipAnalyser::_compare_version(const ParsedVersion& require_version, const std::string& symbol,
                                               const ParsedVersion& target_version) {
    // Stays false when no pair of segments is ever compared and no length difference decides, as
    // with two entirely empty versions.
    bool is_pass = false;
    using Part = std::vector<std::string> ParsedVersion::*;
    // Epoch outranks version and version outranks release: the first unequal pair of segments
    // settles the result, and later parts are read only while everything before them is equal.
    for (Part part : {&ParsedVersion::epoch, &ParsedVersion::version, &ParsedVersion::release}) {
        const auto& r = require_version.*part;
        const auto& t = target_version.*part;
        const size_t common = std::min(r.size(), t.size());
        for (size_t i = 0; i < common; ++i) {
            auto [is_eq, pass] = _compare_signle_version(r[i], symbol, t[i]);
            is_pass = pass;
            if (!is_eq) return is_pass;
        }
        // Under "=" a part's surplus segments are ignored, so a range without epoch or release
        // matches any.
        if (r.size() != t.size() && symbol != "=") {
            // With equal common segments the longer part counts as the higher one. For a required
            // 1.2 and an offered 1.2.1 the lengths are 2 and 3, so ">=" and ">" pass while "<="
            // and "<" fail, and the release is not consulted.
            if (symbol == ">=") return t.size() >= r.size();
            if (symbol == ">") return t.size() > r.size();
            if (symbol == "<=") return t.size() <= r.size();
            if (symbol == "<") return t.size() < r.size();
            return false;
        }
    }
    return is_pass;
}

// ---------------------------------------------------------------- compare driver

tool::Json RpmRelationshipAnalyser::compare(const collector::BinaryRpm* origin_obj,
                                            const collector::BinaryRpm* target_obj) {
    if (!origin_obj && !target_obj) throw tool::ValueError("compare needs a package on at least one side");
    std::optional<mirrorkeeper> session;
    session_ = &session;
    // Declared after session and therefore destroyed before it, so session_ never points to a dead
    // object, even when a query throws.
    SessionScope scope{session_};

    std::pair<Records, int> req{Records{}, 0};
    std::pair<Records, int> pro{Records{}, 0};
    auto removed = [](const collector::BinaryRpm& pkg) {
        Strings all = pkg.provides();
        // Other packages may require a file by its path, so a package that leaves takes its file
        // paths away along with its provides.
        all.insert(all.end(), pkg.file_lists().begin(), pkg.file_lists().end());
        return all;
    };
    if (origin_obj && target_obj) {
        // Leaves only requirements that are new and that the package doesn't meet itself. The
        // match is on whole texts, so a requirement with a version range stays in the list unless
        // the same text appears among the provides.
        Strings reqs = difference(target_obj->requires_(),
                                  {&target_obj->provides(), &target_obj->file_lists(), &origin_obj->requires_()});
        // A changed version makes a capability count as gone here; compare_change_provides() then
        // pairs it with its successor by name.
        Strings gone = difference(origin_obj->provides(), {&target_obj->provides()});
        req = compare_requires(reqs, origin_obj->requires_());
        pro = compare_change_provides(gone, target_obj->provides());
    } else if (tag_action && *tag_action == "remove") {
        // For a removal without a counterpart the leaving package is expected on the target side;
        // an origin alone is refused.
        if (!target_obj) throw tool::ValueError("the package that leaves the repository is missing");
        pro = compare_change_provides(removed(*target_obj), {});
    } else if (!origin_obj) {
        Strings reqs = difference(target_obj->requires_(), {&target_obj->provides(), &target_obj->file_lists()});
        req = compare_requires(reqs);
        pro = compare_add_provides(target_obj->provides());
    } else {
        pro = compare_change_provides(removed(*origin_obj), {});
    }
    tool::Json result = tool::Json::object();
    result["requires_compare_res"] = std::move(req.first);
    result["req_comp"] = req.second;
    result["provides_compare_res"] = std::move(pro.first);
    result["pro_comp"] = pro.second;
    return result;
}

}  // namespace hubdiff
