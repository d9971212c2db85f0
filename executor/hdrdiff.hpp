#pragma once
// The header API comparison of one package pair: the C headers of both versions are parsed with
// libclang into declaration tables, changed structures and enumerations are found (also through
// the types of their members), and every function and every deleted or changed global variable
// gets an API symbol record.
#include <clang-c/Index.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "executor/base.hpp"
#include "executor/declnodes.hpp"
#include "tool/base/ordered_map.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/config/jobbudget.hpp"

namespace collector::magicfile {
class TypeCache;
}

namespace executor {

/// What the comparison needs of one package of its pair.
class ApiPackage {
public:
    virtual ~ApiPackage() = default;
    /// Unpacks the package and fills its inventories.
    virtual void run() = 0;
    /// The file name of the source package (nothing when the package names none).
    virtual std::optional<std::string> source_rpm() = 0;
    /// Full paths of the package's C and C++ headers, in inventory order.
    virtual std::vector<std::string> get_header_files() = 0;
    virtual std::string nevr() = 0;
    /// Removes what run() made; nothing when nothing was made.
    virtual void clean() = 0;
    /// libmagic's answers the package already holds for its files; nothing when it keeps none.
    virtual collector::magicfile::TypeCache* file_types() { return nullptr; }
};

/// A package side given as header files already on disk: nothing to unpack or clean.
class HeaderListPackage : public ApiPackage {
public:
    HeaderListPackage(std::vector<std::string> headers, std::string nevr = "", std::string source_rpm = "")
        : headers_(std::move(headers)), nevr_(std::move(nevr)), source_rpm_(std::move(source_rpm)) {}
    void run() override {}
    std::optional<std::string> source_rpm() override { return source_rpm_; }
    std::vector<std::string> get_header_files() override { return headers_; }
    std::string nevr() override { return nevr_; }
    void clean() override {}

private:
    std::vector<std::string> headers_;
    std::string nevr_, source_rpm_;
};

/// A borrowed package object of any class with run(), source_rpm(), get_header_files(), nevr()
/// and clean() (the binary package collector's BinaryRpm), seen as an ApiPackage.
template <class Rpm>
class BorrowedPackage : public ApiPackage {
public:
    explicit BorrowedPackage(Rpm& rpm) : rpm_(rpm) {}
    void run() override { rpm_.run(); }
    std::optional<std::string> source_rpm() override { return std::optional<std::string>(rpm_.source_rpm()); }
    std::vector<std::string> get_header_files() override {
        const auto& files = rpm_.get_header_files();
        return std::vector<std::string>(files.begin(), files.end());
    }
    std::string nevr() override { return std::string(rpm_.nevr()); }
    void clean() override { rpm_.clean(); }
    collector::magicfile::TypeCache* file_types() override {
        if constexpr (requires { rpm_.file_types(); })
            return &rpm_.file_types();
        else
            return nullptr;
    }

private:
    Rpm& rpm_;
};

/// What the parses of a pair's first side leave for its second side (see extract_symbols).
struct ParseMemo;
std::shared_ptr<ParseMemo> new_parse_memo();
/// How many headers of the second side took the first side's records.
size_t headers_taken(const ParseMemo& memo);

/// The four declaration tables of one side, in the order the extraction returns them.
struct DeclTables {
    OrderedMap<TypeNode> type_define;
    OrderedMap<BaseNodeData> var_define;
    OrderedMap<FuncNodeData> func_define;
    OrderedMap<BaseNodeData> typedef_define;
};

/// The result of type_compare: derivation flag (1 when rebuilt from tokens), declared type text,
/// base type text and the "true"/"false" text telling whether the base type is final.
struct TypeResult {
    int is_undefine = 0;
    std::string node_type;
    std::string base_type;
    std::string is_base;
    friend bool operator==(const TypeResult&, const TypeResult&) = default;
};

/// One list of a change description's "change" map. Nested entries keep the member's type name
/// beside the key, so the type is found again even when its name holds blanks.
struct ChangeItems {
    std::string sub_type;  // empty for "self"
    std::vector<std::string> lines;
};

/// What changed in one structure or enumeration.
struct ChangeDesc {
    std::vector<std::string> insertion;
    std::vector<std::string> deletion;
    OrderedMap<ChangeItems> change;
    std::vector<std::string> summary;

    bool empty() const { return insertion.empty() && deletion.empty() && change.empty() && summary.empty(); }
    /// {"insertion": [...], "deletion": [...], "change": {key: [...]}, "summary": [...]}
    tool::Json to_json() const;
};

struct TypeChangeEntry {
    ChangeDesc change_desc;
    std::optional<std::string> is_expr;  // "true" once the description was rendered
};

class ApiCompareExecutor : public CompareExecutor {
public:
    /// Either package may be absent (nullptr). The executor borrows them.
    ApiCompareExecutor(ApiPackage* origin_rpm, ApiPackage* target_rpm);
    /// The same over package objects of another class (BinaryRpm), borrowed through BorrowedPackage.
    template <class Rpm>
    requires(!std::is_base_of_v<ApiPackage, Rpm>) ApiCompareExecutor(Rpm* origin, Rpm* target)
        : ApiCompareExecutor(static_cast<ApiPackage*>(nullptr), static_cast<ApiPackage*>(nullptr)) {
        if (origin) adapters_[0] = std::make_unique<BorrowedPackage<Rpm>>(*origin);
        if (target) adapters_[1] = std::make_unique<BorrowedPackage<Rpm>>(*target);
        origin_rpm = adapters_[0].get();
        target_rpm = adapters_[1].get();
    }

    // Header preparation.
    /// {"-x", "c"} for a header libmagic calls "text/x-c"; nothing for every other header. With
    /// `types`, an answer the package already got for the header is reused.
    static std::optional<std::vector<std::string>> get_file_type(const std::string& file_path,
                                                                 collector::magicfile::TypeCache* types = nullptr);
    /// Directories of the package (in first-found order) that the header's include directives name.
    static std::vector<std::string> get_search_header_path(const std::string& file_path,
                                                           const std::vector<std::string>& headers);
    void print_diagnostics(CXTranslationUnit translation_unit) const;

    // Declared type text and typedef resolution.
    std::pair<std::string, std::string> parse_pointer_type(CXType pointee_type) const;
    bool is_unnamed(CXCursor node) const;
    TypeResult type_compare(const std::vector<std::string>& tokens, const std::string& name, CXType n_type,
                            const std::string& compare_t) const;
    /// The token path of type_compare on a type spelled `spelling`: the rebuilt result, or nothing
    /// when libclang's own spelling stands. Throws when the tokens cannot be read that way.
    static std::optional<TypeResult> type_from_tokens(const std::vector<std::string>& tokens, const std::string& name,
                                                      const std::string& spelling, const std::string& compare_t);
    /// Follows the type definitions of one side ("origin" or "target"); stops on a cycle.
    std::pair<std::string, std::string> _typedef_match(std::string t, const std::string& lable) const;

    // Declaration extraction.
    /// `types`: the package's libmagic answers, as for get_file_type. With a `memo`, the first
    /// call (the origin) leaves in it what the second (the target) may take instead of parsing a
    /// header again: the records of a header whose parse reads the same bytes through the same
    /// lookups in both packages. The tables are those of parsing every header either way.
    DeclTables extract_symbols(const std::vector<std::string>& headers,
                               collector::magicfile::TypeCache* types = nullptr, ParseMemo* memo = nullptr) const;

    /// Unpacks, parses and compares both packages; an empty object when unpacking or parsing failed.
    tool::Json compare();
    /// Whether the last compare() failed (its error logged): its empty answer compared nothing.
    bool compare_failed = false;

    // Type change detection.
    void type_define_detail();
    void _type_change_compare(const std::vector<std::string>& all_sym);
    ChangeDesc _analyse_type_change_item(const std::string& t_sym, const TypeNode& o_t, const TypeNode& t_t) const;
    ChangeDesc _analyse_type_change_deep(const std::string& t_sym, const TypeNode& o_t, const TypeNode& t_t,
                                         const std::set<std::string>& impact_list) const;
    void _record_change_type(const std::string& t_sym, ChangeDesc change_desc);
    std::vector<std::string> _change_detail_data_format(const std::string& check_type, const ChangeDesc& change_desc,
                                                        int i);

    // Function and variable comparison.
    tool::Json _func_return_type_comapre(const FuncNodeData& func_origin, const FuncNodeData& func_target);
    tool::Json _func_args_type_compare(const FuncNodeData& func_origin, const FuncNodeData& func_target);
    tool::Json func_define_detail(const OrderedMap<FuncNodeData>& origin_func_define,
                                  const OrderedMap<FuncNodeData>& target_func_define);
    tool::Json var_define_detail(const OrderedMap<BaseNodeData>& origin_var_define,
                                 const OrderedMap<BaseNodeData>& target_var_define);

    ApiPackage* origin_rpm;
    ApiPackage* target_rpm;
    OrderedMap<OrderedMap<BaseNodeData>> typedef_data;
    OrderedMap<TypeChangeEntry> type_symbol_change_detail;
    OrderedMap<TypeNode> origin_type_define;
    OrderedMap<TypeNode> target_type_define;
    /// Written into every record; null in the records when the package names no source package.
    std::optional<std::string> source_rpm;
    /// Headers parsed at once at most (one libclang index per thread); the tables are those of
    /// one-by-one parsing. The calling thread parses; every further parse thread runs on a core
    /// free in `parse_budget`, taken when one is free and given back when a waiter wants it.
    unsigned parse_jobs;
    tool::JobBudget* parse_budget;
    /// The values that a later header replaces left unread, and a header parsed once for both
    /// packages where the memo allows; the tables are the same either way. Off (the setting
    /// HDRDIFF_REUSE "0"), every header is parsed and read in full.
    bool reuse_parse_work;

private:
    std::unique_ptr<ApiPackage> adapters_[2];
    struct PairTest;
    PairTest type_pair_test(const std::string& origin_type, const std::string& target_type);
};

}  // namespace executor
