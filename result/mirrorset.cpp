/*
 * Turns compared package pairs into the rows, detail reports and summary of a repository
 * comparison. RepoPkgrecord grades one pair into its component result. RepoData::parse_result then
 * links the pair's ABI changes to API records, merges the result into the raw document and hands
 * that document to a task that writes the detail report. The component results and export rows
 * pile up in RepoData until parse_mirrorset counts them and writes the repository report and the
 * API export. Both parse_mirrorset and zip_repo_result first wait for the detail tasks, so they
 * belong after the last row.
 */
#include "result/mirrorset.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "result/report/outcomewriter.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"
#include "tool/fs/names.hpp"
#include "tool/logger.hpp"
#include "tool/process/orderedtasks.hpp"
#include "tool/rpm/rpmquery.hpp"

namespace result {

namespace {

/// mapping[key] of a present key, else KeyError.
const tool::Json& need(const tool::Json& mapping, std::string_view key) {
    const tool::Json* value = py_get(mapping, key);
    if (value == nullptr) throw tool::KeyError(std::string(key));
    return *value;
}

const tool::Json& as_sequence(const tool::Json& value) {
    if (!value.is_array())
        throw tool::TypeError("the comparison data holds " + tool::json_kind_text(value) + " where a list is expected");
    return value;
}

/// An entry of "pkgdiff" or "ifacediff" read with missing and null as nothing.
const tool::Json* optional_entry(const tool::Json& mapping, std::string_view key) {
    const tool::Json* value = py_get(mapping, key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

/// A side of a Requires item that names no package satisfying it.
bool unresolved(const tool::Json& side) {
    // A side that is empty or null is not reported. A filled side whose package is missing or
    // empty is.
    if (!tool::py_truth(side)) return false;
    const tool::Json* package = py_get(side, "package");
    return package == nullptr || !tool::py_truth(*package);
}

/// The version and release of a version-release text, its distribution tag left out. A text
/// whose release carries no tag (1.0-1) is split whole, so it compares with its tagged builds.
tool::VersionTriple split_version_release(std::string_view text) {
    std::string_view rest = text;
    const size_t last_dot = text.rfind('.');
    // In 1.0-1.oe1 the text before the last dot, 1.0-1, has a hyphen, so the tag is cut off. In
    // 1.0-1 the last dot lies inside the version and the text before it, 1, has no hyphen, so
    // nothing is cut. Both give version 1.0 and release 1.
    if (last_dot != std::string_view::npos && text.substr(0, last_dot).find('-') != std::string_view::npos)
        rest = text.substr(0, last_dot);
    tool::VersionTriple triple;
    // The last hyphen divides the two, so a version may itself hold hyphens. Without one, the
    // whole text is the version and the release stays unset.
    const size_t hyphen = rest.rfind('-');
    if (hyphen == std::string_view::npos) {
        triple.version = std::string(rest);
    } else {
        triple.version = std::string(rest.substr(0, hyphen));
        triple.release = std::string(rest.substr(hyphen + 1));
    }
    return triple;
}

// parse_mirrorset uses this one set both to lay out its version table and to check each row's
// chg_type, so a kind that passes the check has a counter.
const tool::TextSet& version_kinds() {
    static constexpr std::string_view kinds[] = {tool::VERSION_DEl, tool::VERSION_ADD, tool::VERSION_UP,
                                                 tool::VERSION_DOWN, tool::VERSION_SAME};
    static constexpr tool::TextSet set{kinds};
    return set;
}

// The count tables start with an entry for each of these keys, and level_key lets no other key
// through, so counting a row finds a number to add to.
constexpr const char* kLevelKeys[] = {"level0", "level1", "level2", "level3", "levelNA"};

/// "level" followed by the text form of a category level; only the five known keys pass.
std::string level_key(const tool::Json& level) {
    std::string key = "level";
    // The text "1" and the integer 1 both give level1, and "NA" gives levelNA. Other values are
    // dumped as JSON, so a null ends as a KeyError.
    if (level.is_string())
        key += level.get<std::string>();
    else if (level.is_number_integer())
        key += std::to_string(level.get<long long>());
    else
        key += tool::json_dumps(level);
    for (const char* known : kLevelKeys)
        if (key == known) return key;
    throw tool::KeyError(key);
}

/// The API records of one source package as the link reads them, by lookup name.
class RecordLookup {
public:
    virtual ~RecordLookup() = default;
    /// The record of `name`, or null; what is done to it holds for the rest of the link.
    virtual tool::Json* find(const std::string& name) = 0;
    /// The record find() gave for `name` was changed: later links read it so.
    virtual void rewritten(const std::string& name) = 0;
};

/// Records of a mapping, rewritten in place.
class MappingRecords : public RecordLookup {
public:
    explicit MappingRecords(tool::Json& records) : records_(records) {}
    tool::Json* find(const std::string& name) override {
        auto found = records_.find(name);
        return found == records_.end() ? nullptr : &*found;
    }
    // find() hands out the mapping's own entry, so the change is already where later links look.
    void rewritten(const std::string& /*name*/) override {}

private:
    tool::Json& records_;
};

/// Records of the store, read once per link and written back when rewritten.
class StoredRecords : public RecordLookup {
public:
    StoredRecords(ApiRecords& store, const std::string& source) : store_(store), source_(source) {}
    // The pointer stays good while more records are read, since unordered_map does not move its
    // nodes. A name the store lacks is not remembered and is asked for again.
    tool::Json* find(const std::string& name) override {
        if (auto it = read_.find(name); it != read_.end()) return &it->second;
        std::optional<tool::Json> record = store_.find(source_, name);
        if (!record) return nullptr;
        return &read_.emplace(name, std::move(*record)).first->second;
    }
    // Writes back the copy that find() handed out. The name must have been found through this
    // object before, else at() throws.
    void rewritten(const std::string& name) override { store_.put(source_, name, read_.at(name)); }

private:
    ApiRecords& store_;
    // Only a reference is kept, so the caller's string must outlive this object.
    const std::string& source_;
    std::unordered_map<std::string, tool::Json> read_;
};

/// Links the ABI changes of a row's raw result to the API records of its source package (the
/// rows of the all-API export, api_comp).
std::pair<tool::Json, int> link_abi_changes(tool::Json& raw_data, RecordLookup& api_diffs) {
    // 0 means no changed or deleted API was linked, 1 that one was changed, 2 that one was
    // deleted. The max below keeps a later changed record from lowering a 2.
    int api_comp = 0;
    // Lookup names that already gave an export row in this call. A symbol met again, in the same
    // library or another, gives no second row.
    std::set<std::string> exported;
    tool::Json rows = tool::Json::array();

    const tool::Json* abi = optional_entry(raw_data, "ifacediff");
    const tool::Json* abi_results = abi != nullptr && tool::py_truth(*abi)
                                        ? optional_entry(*abi, tool::CMP_TYPE_RPM_ABI)
                                        : nullptr;
    if (abi_results == nullptr) return {std::move(rows), api_comp};
    as_sequence(*abi_results);

    // Fetched again through the mutable document because the items are written to. The checks
    // above proved that both keys exist, so operator[] adds nothing.
    tool::Json& results = raw_data["ifacediff"][tool::CMP_TYPE_RPM_ABI];
    for (tool::Json& abi_result : results) {
        const tool::Json* details = py_get(abi_result, "changed_detail");
        // A library without changed details is passed over, not an error.
        if (details == nullptr || !tool::py_truth(*details)) continue;
        tool::Json& items = abi_result["changed_detail"];
        as_sequence(items);

        // A sorted walk over the result's own items; the stored list keeps its order.
        std::vector<std::pair<std::string, tool::Json*>> walk;
        // The walk holds pointers into the items array, so the array must not grow or shrink until
        // the walk is over.
        walk.reserve(items.size());
        for (tool::Json& item : items) {
            const tool::Json& func_name = need(item, "func_name");
            if (!func_name.is_string())
                throw tool::TypeError(std::string("expected a text as func_name, not '") + py_type_name(func_name) +
                                      "'");
            walk.emplace_back(func_name.get<std::string>(), &item);
        }
        // std::string compares as unsigned bytes, which is code-point order for UTF-8.
        std::stable_sort(walk.begin(), walk.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

        for (auto& [func_name, item] : walk) {
            const std::string name = api_lookup_name(func_name);
            tool::Json* found = api_diffs.find(name);
            // An item without an API record stays unmarked and gives no row.
            if (found == nullptr) continue;
            tool::Json& record = *found;
            (*item)["is_api"] = "true";
            (*item)["change_api"] = record;  // a deep copy as the record stands now

            // Tested after the item is marked, so each item with a record gets is_api and
            // change_api even when its name already has a row.
            if (exported.count(name) != 0) continue;
            const tool::Json& change_type = need(record, "change type");
            const bool changed = change_type == "changed";
            // Other change types leave the record and api_comp alone and give no row. The item
            // keeps its copy of the record.
            if (!changed && change_type != "deleted") continue;

            // The record is rewritten for every later reader, in this row and in later ones.
            if (changed) {
                // operator[] adds a null when the key is missing, and the last branch then turns
                // that into an empty text.
                tool::Json& desc = record["change desc"];
                if (desc.is_object()) {
                    std::string joined;
                    // Only the keys are kept: a mapping with keys "a" and "b" becomes those two
                    // names on separate lines. The copy in change_api was taken before this, so
                    // the first item to meet the record holds the mapping and later ones the text.
                    for (auto it = desc.begin(); it != desc.end(); ++it) {
                        if (it != desc.begin()) joined += "\n";
                        joined += it.key();
                    }
                    desc = joined;
                    api_diffs.rewritten(name);
                } else if (!desc.is_string()) {
                    // No description, or one an earlier row already turned into text (kept).
                    desc = "";
                    api_diffs.rewritten(name);
                }
                api_comp = std::max(api_comp, 1);
            } else {
                tool::Json& desc = record["change desc"];
                // A deleted API carries no description. One that is already an empty text is not
                // rewritten, which spares the store a needless append.
                if (!desc.is_string() || !desc.get_ref<const std::string&>().empty()) {
                    desc = "";
                    api_diffs.rewritten(name);
                }
                api_comp = 2;
            }
            exported.insert(name);

            tool::Json row = tool::Json::object();
            row["binary rpm"] = need(raw_data, "rpm_name");
            row["rpm level"] = need(raw_data, "rpm_level");
            row["symbol"] = name;
            row["origin shared libraries"] = need(abi_result, "old_so_name");
            row["target shared libraries"] = need(abi_result, "new_so_name");
            // The record's fields are laid over the columns set above, so a record field of the
            // same name wins.
            for (auto it = record.begin(); it != record.end(); ++it) row[it.key()] = it.value();
            // The record must name its source package, but that is not a column of the export, so
            // it is taken out of the row. A record without it is a KeyError.
            if (row.erase("source rpm") == 0) throw tool::KeyError("source rpm");
            rows.push_back(std::move(row));
        }
    }
    return {std::move(rows), api_comp};
}

}  // namespace

// ---------------------------------------------------------------- package row

RepoPkgrecord::RepoPkgrecord(std::string name, tool::Json category_level, std::optional<std::string> origin_rpm,
                             std::optional<std::string> target_rpm, std::shared_ptr<tool::Json> raw_data)
    : BaseData(std::move(name), std::move(category_level), std::move(origin_rpm), std::move(target_rpm),
               std::move(raw_data)) {}

// A side with no package gets NA. Otherwise it gets 0 when its list of unresolved requirements is
// empty and 1 when it holds at least one.
std::pair<Verdict, Verdict> RepoPkgrecord::parse_rpm_ret(const tool::Json& base_rpm_result,
                                                         const tool::Json& other_rpm_result) const {
    const Verdict base = has_origin() ? Verdict(base_rpm_result.empty() ? 0 : 1) : Verdict::na();
    const Verdict other = has_target() ? Verdict(other_rpm_result.empty() ? 0 : 1) : Verdict::na();
    return {base, other};
}

// Counts the grades of the Requires and Provides items, each taken from the item's last element,
// and collects the Requires sides that no package satisfies. It works for one-sided rows too,
// where a missing list counts as empty.
std::pair<Verdict, Verdict> RepoPkgrecord::do_parse_rpm() {
    tool::Json base_rpm_result = tool::Json::array();
    tool::Json other_rpm_result = tool::Json::array();
    // The four counters exist from the start, so a row with no dependency items still shows zeros.
    // Provides begins from a copy of the same zeros.
    tool::Json requires_counts = {{"same", 0}, {"add", 0}, {"remove", 0}, {"change", 0}};
    tool::Json provides_counts = requires_counts;

    const tool::Json empty_list = tool::Json::array();
    const tool::Json* requires_groups = &empty_list;
    const tool::Json* provides_groups = &empty_list;
    if (const tool::Json* deps = optional_entry(*_raw_data, "pkgdiff")) {
        if (const tool::Json* found = optional_entry(*deps, tool::CMP_TYPE_RPM_REQUIRES)) requires_groups = found;
        if (const tool::Json* found = optional_entry(*deps, tool::CMP_TYPE_RPM_PROVIDES)) provides_groups = found;
    }
    // An item holds at least the elements read from it: both sides, or for Provides the grade.
    auto checked_item = [](const tool::Json& item, size_t needed) -> const tool::Json& {
        if (!item.is_array())
            throw tool::TypeError("the comparison data holds " + tool::json_kind_text(item) +
                                  " where a dependency entry (a list) is expected");
        if (item.size() < needed)
            throw tool::IndexError("a dependency entry of the comparison data has " + std::to_string(item.size()) +
                                   " values, not " + std::to_string(needed) + ": " + tool::json_dumps(item));
        return item;
    };
    for (const tool::Json& group : as_sequence(*requires_groups)) {
        for (const tool::Json& item : as_sequence(group)) {
            // Checked before any element is read, because indexing a const JSON array past its end
            // is undefined behaviour.
            checked_item(item, 2);
            count_cmp_result(requires_counts, item.back());
            // The two sides are judged apart, so one item can add to both error lists.
            if (unresolved(item[0])) base_rpm_result.push_back(item[0]);
            if (unresolved(item[1])) other_rpm_result.push_back(item[1]);
        }
    }
    for (const tool::Json& group : as_sequence(*provides_groups)) {
        for (const tool::Json& item : as_sequence(group)) {
            count_cmp_result(provides_counts, checked_item(item, 1).back());
        }
    }

    const auto verdicts = parse_rpm_ret(base_rpm_result, other_rpm_result);
    tool::Json& row = *_component_result;
    put_section(row, "comp_info", tool::CMP_TYPE_PKGCORE_REQUIRES_RET, verdicts.first.to_json());
    put_section(row, "comp_info", tool::CMP_TYPE_RPM_OTHER_REQUIRES_RET, verdicts.second.to_json());
    put_section(row, "count_info", tool::CMP_TYPE_RPM_REQUIRES_COUNT, std::move(requires_counts));
    put_section(row, "count_info", tool::CMP_TYPE_RPM_PROVIDES_COUNT, std::move(provides_counts));
    setdefault(row, "base_rpm_error", std::move(base_rpm_result));
    setdefault(row, "other_rpm_error", std::move(other_rpm_result));
    return verdicts;
}

std::string RepoPkgrecord::parse_pkg_version(std::string_view /*name*/, std::string_view origin_rpm,
                                             std::string_view target_rpm) {
    // Equal epochs: only versions and then releases decide.
    const int cmp = tool::version_compare(split_version_release(origin_rpm), split_version_release(target_rpm));
    // A negative result means the origin sorts below the target: 1.0-1 against 1.0-2 is
    // VERSION_UP.
    if (cmp < 0) return tool::VERSION_UP;
    if (cmp > 0) return tool::VERSION_DOWN;
    return tool::VERSION_SAME;
}

// Fills the component result of this pair. A pair with a recorded failure goes to mark_failed,
// which clears the failure and calls back here once to build the ordinary keys.
void RepoPkgrecord::caluc_rpm_res() {
    if (failure) {
        mark_failed();
        return;
    }
    do_parse_rpm();
    tool::Json& row = *_component_result;
    // Dependencies are graded above for every row, but files, ABI and version need two packages. A
    // one-sided row therefore ends here with only its change type, and without file_comp or
    // abi_comp.
    if (!has_origin() || !has_target()) {
        setdefault(row, "chg_type", has_origin() ? tool::VERSION_DEl : tool::VERSION_ADD);
        return;
    }
    // Files a component's verdict and its counts under matching keys of comp_info and count_info.
    auto store = [&](std::string_view component, tool::Json counts, Verdict verdict) {
        put_section(row, "comp_info", key_of(tool::CMP_TYPE_RPM_RET, component), verdict.to_json());
        put_section(row, "count_info", key_of(tool::CMP_TYPE_RPM_COUNT, component), std::move(counts));
    };

    Verdict file_verdicts[3] = {0, 0, 0};
    const char* file_components[3] = {tool::CMP_TYPE_RPM_CMDS, tool::CMP_TYPE_RPM_CONFIG, tool::CMP_TYPE_RPM_SERVICES};
    for (int i = 0; i < 3; ++i) {
        auto [counts, verdict] = do_parse_files(file_components[i]);
        store(file_components[i], std::move(counts), verdict);
        file_verdicts[i] = verdict;
    }

    // Static libraries are judged by the length of the difference list alone: an absent or null
    // list counts 0 and gives verdict 0, while three entries count 3 and give verdict 1.
    long long static_count = 0;
    if (const tool::Json* tree = treediff(); tree != nullptr && !tree->is_null()) {
        if (const tool::Json* list = optional_entry(*tree, tool::CMP_TYPE_RPM_STATIC)) {
            if (!list->is_array() && !list->is_object())
                throw tool::TypeError("the comparison data's static library list is " + tool::json_kind_text(*list) +
                                      ", which has no length");
            static_count = static_cast<long long>(list->size());
        }
    }
    const Verdict static_verdict = static_count > 0 ? 1 : 0;
    store(tool::CMP_TYPE_RPM_STATIC, static_count, static_verdict);

    // Combines the three file verdicts, in the order of file_components, with the static one, so
    // all four must be known by now.
    const Verdict file_comp = caluc_rpm_files_res(file_verdicts[0], file_verdicts[1], file_verdicts[2], static_verdict);

    auto [abi_comp, abi_counts] = do_parse_abi(tool::CMP_TYPE_RPM_ABI);
    store(tool::CMP_TYPE_RPM_ABI, std::move(abi_counts), abi_comp);

    // Both package texts can be read here, since a one-sided row returned above.
    const std::string kind = parse_pkg_version(name, *origin_rpm, *target_rpm);
    setdefault(row, "chg_type", kind);
    setdefault(row, "file_comp", file_comp.to_json());
    setdefault(row, "abi_comp", abi_comp.to_json());
}

void RepoPkgrecord::mark_failed() {
    // The row keeps the shape of a compared one (counts all 0), so every reader finds its keys;
    // only the verdicts say that nothing was compared.
    const std::optional<tool::Json> error = std::move(failure);
    // Moving from an optional leaves it engaged, so without this reset caluc_rpm_res would come
    // straight back here and recurse without end.
    failure.reset();
    caluc_rpm_res();
    // Put back so that the object still reports its failure after the row is built.
    failure = error;
    tool::Json& row = *_component_result;
    tool::Json& verdicts = row["comp_info"];
    for (auto it = verdicts.begin(); it != verdicts.end(); ++it) it.value() = "NA";
    // parse_row skips linking for a row that holds an error, so the header verdict has to be set
    // here.
    verdicts["ret header"] = "NA";
    // A one-sided row has neither key, and none is added for it.
    for (const char* key : {"file_comp", "abi_comp"})
        if (row.contains(key)) row[key] = "NA";
    // parse_row and format_comp_data recognise a failed row by this key.
    row["error"] = *error;
}

// ---------------------------------------------------------------- repository result

const std::vector<std::string>& api_export_header() {
    static const std::vector<std::string> header = {
        "binary rpm",     "rpm level",       "symbol",         "origin shared libraries", "target shared libraries",
        "origin defined", "origin location", "target defined", "target location",         "change type",
        "change desc"};
    return header;
}

// Detail reports are written while the next rows are computed: rendering the pages is most of
// the report's time. With one job each is written at once, as the row is parsed.
struct RepoData::DetailWriting {
    explicit DetailWriting(unsigned jobs) : tasks(tool::OrderedTasks::PerJobs{jobs}, 2 * size_t{jobs}) {}
    tool::OrderedTasks tasks;
    /// The last task writing each report name: a later row of the same name writes after it.
    std::unordered_map<std::string, size_t> last;
};

// The path is copied into one member and moved into the other. Members are initialised in the
// order of their declaration, so repo_output_dir has to be declared before rpm_output_dir.
RepoData::RepoData(std::string output_path, const std::string& origin_data, const std::string& target_data,
                   const std::string& arch)
    : repo_output_dir(output_path),
      rpm_output_dir(std::move(output_path)),
      details_(std::make_unique<DetailWriting>(1)) {
    pre_parse_data(origin_data, target_data, arch);
}

// Defined here because destroying details_ needs the complete DetailWriting.
RepoData::~RepoData() = default;

void RepoData::pre_parse_data(const std::string& origin_data, const std::string& target_data, const std::string& arch) {
    setdefault(summary_data, "sys_arch", arch);
    setdefault(summary_data, "origin_repo", origin_data);
    setdefault(summary_data, "target_repo", target_data);
}

void RepoData::parse_result(BaseData& component_obj, tool::Json& apidiffs) {
    // When this is false, parse_row throws before it calls the link, so the lookup below runs only
    // on a real mapping.
    parse_result(component_obj, apidiffs.is_object(),
                 [&](const std::string& source, tool::Json& raw_data) -> std::optional<std::pair<tool::Json, int>> {
                     auto found = apidiffs.find(source);
                     // No value means the source package has no API records at all, and the row
                     // then gets no header verdict. A source whose records match nothing gives
                     // verdict 0 instead.
                     if (found == apidiffs.end()) return std::nullopt;
                     return connect_abi_and_api_data(raw_data, *found);
                 });
}

void RepoData::parse_result(BaseData& component_obj, ApiRecords& apidiffs) {
    parse_result(component_obj, true,
                 [&](const std::string& source, tool::Json& raw_data) -> std::optional<std::pair<tool::Json, int>> {
                     if (!apidiffs.contains(source)) return std::nullopt;
                     return connect_abi_and_api_data(raw_data, apidiffs, source);
                 });
}

// Common path of both overloads: computes and links the row, queues its detail report, then keeps
// its component result for the summary. A row that throws is not added to components_data.
void RepoData::parse_result(BaseData& component_obj, bool apidiffs_mapping, const SourceLink& link) {
    std::string name;
    try {
        name = parse_row(component_obj, apidiffs_mapping, link);
    } catch (...) {
        // The sequential run would have stopped at an earlier row's failed report.
        finish_details();
        // Rethrows the row's own error, unless finish_details has already thrown one.
        throw;
    }
    // The name comes from repository metadata: it must not lead a file out of "detail".
    if (!tool::fs::usable_file_name(name)) {
        // The name is captured by value, since the task may run after this call has returned.
        details_->tasks.submit({}, [name] { log_unusable_name(name); });
    } else {
        auto [last, first] = details_->last.try_emplace(name, 0);
        // Two rows of one name write the same detail paths, so the earlier task has to end before
        // the later one is queued.
        if (!first) details_->tasks.wait_ended(last->second);
        // The task owns the row's document: nothing else reads it once the row is parsed.
        const std::shared_ptr<tool::Json>& raw = component_obj.raw_data();
        // The captured shared pointer keeps the document alive until the report is written, even
        // if the row object is gone by then.
        last->second = details_->tasks.submit([this, name, raw] { write_detail(name, *raw); });
    }
    components_data.push_back(component_obj.component_result());
}

std::string RepoData::parse_row(BaseData& component_obj, bool apidiffs_mapping, const SourceLink& link) {
    // Has to come first: it fills the component result, whose "error" key decides below whether
    // the row is linked.
    component_obj.caluc_rpm_res();
    tool::Json& rpm_ret_data = component_obj.get_component_result();
    tool::Json& rpm_raw_data = component_obj.get_component_info();

    const tool::Json& source_rpm = need(rpm_raw_data, "source_rpm");
    // Tested for every row, so a wrong kind of API data is reported even when this row would not
    // have been linked.
    if (!apidiffs_mapping) throw tool::TypeError("the API differences are not a mapping");
    // A failed pair has no ABI results to link.
    if (source_rpm.is_string() && !rpm_ret_data.contains("error")) {
        // A copy: linking writes into the raw result that holds the name.
        const std::string source = source_rpm.get<std::string>();
        if (auto linked = link(source, rpm_raw_data)) {
            auto& [rows, api_comp] = *linked;
            for (tool::Json& row : rows) export_api_datas.push_back(std::move(row));
            // The link's verdict goes in twice, as "ret header" among the verdicts, where
            // format_comp_data reads it, and as api_comp on the row itself.
            put_section(rpm_ret_data, "comp_info", "ret header", api_comp);
            setdefault(rpm_ret_data, "api_comp", api_comp);
        }
    }
    // Left to the end because it copies the component result into the raw document, which by now
    // includes the header verdict.
    return detail_name(rpm_ret_data, rpm_raw_data);
}

void RepoData::log_unusable_name(const std::string& name) {
    tool::logger().error("package name " + tool::py_repr(name) + " cannot name a detail report; none written");
}

void RepoData::write_details_on(unsigned jobs) {
    // The old task queue is replaced below, so its reports are finished first and any failure
    // shows up here.
    finish_details();
    details_ = std::make_unique<DetailWriting>(jobs);
}

void RepoData::finish_details() const {
    // Cleared before the wait, so the map is empty even when finish() throws. The task numbers in
    // it mean nothing to a queue that has been finished.
    details_->last.clear();
    details_->tasks.finish();
}

std::pair<tool::Json, int> RepoData::connect_abi_and_api_data(tool::Json& raw_data, tool::Json& api_diffs) const {
    if (!api_diffs.is_object()) throw tool::TypeError("the API differences of a source package are not a mapping");
    // Rewritten descriptions land in the caller's mapping, so later rows of the same source
    // package read them as text.
    MappingRecords records(api_diffs);
    return link_abi_changes(raw_data, records);
}

std::pair<tool::Json, int> RepoData::connect_abi_and_api_data(tool::Json& raw_data, ApiRecords& api_diffs,
                                                              const std::string& source) const {
    // Lives for one link only. Rewritten records go back to the store, and the next link reads
    // them from there.
    StoredRecords records(api_diffs, source);
    return link_abi_changes(raw_data, records);
}

std::string RepoData::detail_name(const tool::Json& ret_data, tool::Json& raw_data) {
    const tool::Json& name_value = need(raw_data, "rpm_name");
    if (!name_value.is_string())
        throw tool::TypeError(std::string("expected a text as rpm_name, not '") + py_type_name(name_value) + "'");
    // Copied before the merge below, which may replace rpm_name or move the value that name_value
    // refers to.
    std::string name = name_value.get<std::string>();

    // A key found in both documents takes the value of the component result.
    for (auto it = ret_data.begin(); it != ret_data.end(); ++it) raw_data[it.key()] = it.value();
    return name;
}

// Merges and writes in the calling thread, without the task queue, so it does not wait for a
// queued report of the same name.
void RepoData::generate_rpm_report(const tool::Json& ret_data, tool::Json& raw_data) const {
    const std::string name = detail_name(ret_data, raw_data);
    // The name comes from repository metadata: it must not lead a file out of "detail".
    if (tool::fs::usable_file_name(name))
        write_detail(name, raw_data);
    else
        log_unusable_name(name);
}

void RepoData::write_detail(const std::string& name, tool::Json& raw_data) const {
    // For a package named bash the two files are detail/bash/bash.json and detail/bash/bash.html,
    // the layout that the link in format_comp_data relies on.
    const std::string detail_dir = tool::ospath::join(rpm_output_dir, "detail");
    const std::string json_path = tool::ospath::join(detail_dir, name, name + ".json");
    const std::string html_path = tool::ospath::join(detail_dir, name, name + ".html");
    report::ReportGenerator(raw_data, json_path, html_path).generate_repo_package_file();
}

// Flattens a component result into one line of the repository table. Name, level and change type
// are required. A verdict that was not computed, as in a one-sided row, shows as NA.
tool::Json RepoData::format_comp_data(const tool::Json& comp_info) {
    const tool::Json& name = need(comp_info, "rpm_name");
    if (!name.is_string()) throw tool::TypeError("rpm_name is " + tool::json_kind_text(name) + ", not a text");
    const std::string text = name.get<std::string>();
    const tool::Json* verdicts = py_get(comp_info, "comp_info");
    auto verdict = [&](const char* key) -> tool::Json {
        if (verdicts == nullptr) return "NA";
        const tool::Json* value = py_get(*verdicts, key);
        return value ? *value : tool::Json("NA");
    };
    const tool::Json* file_comp = py_get(comp_info, "file_comp");

    tool::Json row = tool::Json::object();
    row["name"] = name;
    row["rpmLevel"] = need(comp_info, "rpm_level");
    row["verRet"] = need(comp_info, "chg_type");
    row["fileRet"] = file_comp ? *file_comp : tool::Json("NA");
    row["cmdRet"] = verdict("ret cmds");
    row["serviceRet"] = verdict("ret services");
    row["configRet"] = verdict("ret config");
    row["abiRet"] = verdict(tool::CMP_TYPE_RPM_ABI_RET);
    row["apiRet"] = verdict("ret header");
    row["baseRequiresRet"] = verdict(tool::CMP_TYPE_PKGCORE_REQUIRES_RET);
    row["otherRequiresRet"] = verdict(tool::CMP_TYPE_RPM_OTHER_REQUIRES_RET);
    // Relative, so the link works from a page lying beside the "detail" folder, wherever the
    // output folder is moved.
    row["detail"] = "./detail/" + text + "/" + text + ".html";
    if (const tool::Json* error = py_get(comp_info, "error")) row["error"] = *error;
    return row;
}

// The system part passes only with no incompatible package, and the software result must hold as
// well. parse_mirrorset hands in the level0 count alone, so other levels do not affect the
// outcome.
bool RepoData::caluc_repo_upgrade_res(long long system_ret, bool software_ret) {
    return system_ret == 0 && software_ret;
}

void RepoData::parse_mirrorset(bool software_ret, const std::optional<std::string>& software_path) const {
    // A detail report that failed in a task surfaces here, before any summary file is written.
    finish_details();
    tool::Json mirrorset = tool::Json::array();
    tool::Json pkg_count_ret = tool::Json::object();
    for (const char* level : kLevelKeys) pkg_count_ret[level] = {{"incompatible_count", 0}, {"match_count", 0}};
    tool::Json pkg_version_ret = tool::Json::object();
    for (std::string_view kind : version_kinds()) {
        tool::Json& per_level = pkg_version_ret[std::string(kind)] = tool::Json::object();
        for (const char* level : kLevelKeys) per_level[level] = 0;
    }
    // Reads the counter as a number, which is why the tables above are filled with zeros first.
    auto add_one = [](tool::Json& count) { count = count.get<long long>() + 1; };

    for (const std::shared_ptr<tool::Json>& component : components_data) {
        const tool::Json& comp = *component;
        tool::Json row = format_comp_data(comp);
        const std::string level = level_key(need(comp, "rpm_level"));
        const tool::Json& chg_type = need(comp, "chg_type");
        // Checked before the kind is used as a key, since operator[] would otherwise add a new
        // kind to the table without complaint.
        if (!chg_type.is_string() || !version_kinds().contains(chg_type.get_ref<const std::string&>()))
            throw tool::KeyError(tool::json_dumps(chg_type));
        const std::string& kind = chg_type.get_ref<const std::string&>();
        add_one(pkg_version_ret[kind][level]);
        // A package found on both sides is a match whichever way its version moved. Added and
        // deleted ones are not.
        if (kind == tool::VERSION_UP || kind == tool::VERSION_DOWN || kind == tool::VERSION_SAME)
            add_one(pkg_count_ret[level]["match_count"]);
        // A 2 in either the file or the ABI verdict makes the package incompatible, and a row with
        // both still counts once.
        if (equals_number(row["fileRet"], 2) || equals_number(row["abiRet"], 2))
            add_one(pkg_count_ret[level]["incompatible_count"]);
        mirrorset.push_back(std::move(row));
    }
    for (const char* level : kLevelKeys) {
        auto count = [&](const char* kind) { return pkg_version_ret[kind][level].get<long long>(); };
        // With 3 up, 1 down, 6 same, 2 deleted and 1 added, both is 10, so the origin has 12
        // packages and the target 11.
        const long long both = count(tool::VERSION_UP) + count(tool::VERSION_DOWN) + count(tool::VERSION_SAME);
        pkg_count_ret[level]["origin"] = count(tool::VERSION_DEl) + both;
        pkg_count_ret[level]["target"] = count(tool::VERSION_ADD) + both;
    }

    tool::Json document = tool::Json::object();
    document["mirrorset"] = std::move(mirrorset);
    document["pkg_count_ret"] = std::move(pkg_count_ret);
    document["pkg_version_ret"] = std::move(pkg_version_ret);
    document["summary_data"] = summary_data;
    if (run_error) document["error"] = *run_error;

    // Read from the document because the local table was moved into it above.
    const long long system_ret = document["pkg_count_ret"]["level0"]["incompatible_count"].get<long long>();
    const bool upgrade_ret = caluc_repo_upgrade_res(system_ret, software_ret);

    std::optional<std::string> shown_path = software_path;
    if (shown_path && !shown_path->empty()) {
        const size_t slash = shown_path->rfind('/');
        // Only the last part of the path is shown: out/app/report.html becomes report.html, and a
        // path without a slash stays as it is.
        if (slash != std::string::npos) shown_path = shown_path->substr(slash + 1);
    }
    report::ReportGenerator(document, tool::ospath::join(repo_output_dir, "repo.json"),
                            tool::ospath::join(repo_output_dir, "repo.html"))
        .generate_repo_file(upgrade_ret, shown_path);

    // The writer takes a mutable document; the export list itself stays untouched.
    tool::Json api_rows = export_api_datas;
    report::ReportGenerator(api_rows, tool::ospath::join(rpm_output_dir, "all-api-result.json"),
                            tool::ospath::join(rpm_output_dir, "all-api-result.csv"))
        .generate_api_file(api_export_header());
}

void RepoData::zip_repo_result() const {
    // The archive is made from the output folder, so reports still being written have to be
    // complete first.
    finish_details();
    report::ReportGenerator::zip_repo_report(repo_output_dir);
}

}  // namespace result
