#pragma once
// The common base of the per-package result records: change counts and verdicts of the file and
// ABI components, the combined files verdict and the two documents the reports read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tool/base/pyitem.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/constants.hpp"

namespace result {

/// A component or package verdict: 0 compatible, 1 changed (needs analysis), 2 incompatible, or
/// "NA" when there was nothing to compare.
class Verdict {
public:
    /// 0, 1 or 2; any other number is refused (ValueError).
    Verdict(int value);
    static constexpr Verdict na() { return Verdict(); }
    /// The integer 0, 1 or 2 (integral floats too) or the text "NA"; anything else is refused
    /// (ValueError), so a text "2" never passes for the verdict 2.
    static Verdict from_json(const tool::Json& value);

    constexpr bool is_na() const { return value_ < 0; }
    /// The number; -1 for "NA".
    constexpr int value() const { return value_; }
    /// The integer, or the text "NA".
    tool::Json to_json() const;
    /// "0", "1", "2" or "NA".
    std::string str() const;

    friend constexpr bool operator==(Verdict, Verdict) = default;

private:
    constexpr Verdict() : value_(-1) {}
    std::int8_t value_;
};

using tool::equals_number;
using tool::py_type_name;
/// mapping.get(key): nothing when absent; a value that is no mapping fails as Python's would
/// (TypeError "the comparison data holds a list where a mapping with 'k' is expected").
const tool::Json* py_get(const tool::Json& mapping, std::string_view key);
/// dict.setdefault(key, value) on a JSON mapping; refuses a value that is not a mapping.
/// The returned reference is valid only until the next insertion into `object`.
tool::Json& setdefault(tool::Json& object, const std::string& key, tool::Json value);

/// The key `table` gives `component`; KeyError naming the component when it has none.
std::string key_of(const tool::TextMap& table, std::string_view component);

/// Inserts `value` under `key` of the inner mapping `section` of `raw` unless present. Looked up
/// afresh each time: an insertion into the raw mapping moves its members.
void put_section(tool::Json& raw, const char* section, const std::string& key, tool::Json value);

/// The name an ABI change is looked up by among header API records: the leading run of
/// [A-Za-z0-9_] of the changed symbol's name, so "foo@@V_2", "foo@V_1" and "foo.cold" all give
/// "foo"; a name that begins with another character is taken whole.
std::string api_lookup_name(std::string_view func_name);

class BaseData {
public:
    /// Keeps `raw_data` itself (a null pointer becomes a new empty mapping): every write of the
    /// record lands in the caller's mapping.
    BaseData(std::string name, tool::Json category_level, std::optional<std::string> origin_rpm,
             std::optional<std::string> target_rpm, std::shared_ptr<tool::Json> raw_data);
    virtual ~BaseData() = default;
    BaseData(const BaseData&) = delete;
    BaseData& operator=(const BaseData&) = delete;

    /// Raises one counter of `count_result` by the class of the grade `cmp_result`.
    static void count_cmp_result(tool::Json& count_result, const tool::Json& cmp_result);
    /// (counts, verdict) of one file component of "treediff".
    std::pair<tool::Json, Verdict> do_parse_files(std::string_view component_type) const;
    /// (verdict, counts) of the ABI component "ifacediff": note the order differs from files.
    std::pair<Verdict, tool::Json> do_parse_abi(std::string_view abi_type) const;
    /// The record kind computes its verdicts and fills both documents here.
    virtual void caluc_rpm_res() {}
    /// The files verdict of the five file-type verdicts.
    static Verdict caluc_rpm_files_res(Verdict cmd_comp, Verdict config_comp, Verdict service_comp, Verdict static_comp,
                                       Verdict link_comp = Verdict::na());

    /// The raw results mapping with the identity keys added when absent.
    tool::Json& get_component_info();
    /// The component result with the identity keys added when absent.
    tool::Json& get_component_result();

    const std::shared_ptr<tool::Json>& raw_data() const { return _raw_data; }
    const std::shared_ptr<tool::Json>& component_result() const { return _component_result; }

    std::string name;
    tool::Json _category_level;
    std::optional<std::string> origin_rpm;
    std::optional<std::string> target_rpm;

protected:
    /// The base kind derives no dependency verdict; each kind defines its own.
    void do_parse_rpm() {}
    /// The "treediff" mapping of the raw results, or nothing when absent.
    const tool::Json* treediff() const;
    void add_identity(tool::Json& document) const;

    std::shared_ptr<tool::Json> _raw_data;
    std::shared_ptr<tool::Json> _component_result;
};

}  // namespace result
