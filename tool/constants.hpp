#pragma once
// Comparison constants that executors, result records and reports share by name. Readers in
// other parts of the system (repository rows, report pages, page scripts) compare with these
// literal texts, so they never change.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tool {

// ---- Comparison types ----
inline constexpr char CMP_TYPE_REPOSITORY[] = "repository";
inline constexpr char CMP_TYPE_RPM[] = "rpm";

// ---- Component keys of a package pair's results ----
inline constexpr char CMP_TYPE_RPM_CMDS[] = "rpm cmds";
inline constexpr char CMP_TYPE_RPM_CONFIG[] = "rpm config";
inline constexpr char CMP_TYPE_RPM_SERVICES[] = "rpm services";
inline constexpr char CMP_TYPE_RPM_STATIC[] = "rpm static";
inline constexpr char CMP_TYPE_RPM_LIB[] = "rpm lib";
inline constexpr char CMP_TYPE_RPM_ABI[] = "elf abi";
inline constexpr char CMP_TYPE_JAVA_ABI[] = "java abi";
inline constexpr char CMP_TYPE_RPM_REQUIRES[] = "rpm requires";
inline constexpr char CMP_TYPE_RPM_PROVIDES[] = "rpm provides";

// ---- Verdict and count keys ----
inline constexpr char CMP_TYPE_RPM_ABI_RET[] = "ret elf";
inline constexpr char CMP_TYPE_JAVA_ABI_RET[] = "ret java";
inline constexpr char CMP_TYPE_JAVA_ABI_COUNT[] = "count java";
inline constexpr char COUNT_ABI_DETAILS[] = "count abi details";
inline constexpr char CMP_TYPE_PKGCORE_REQUIRES_RET[] = "ret base requires";
inline constexpr char CMP_TYPE_RPM_OTHER_REQUIRES_RET[] = "ret other requires";
inline constexpr char CMP_TYPE_RPM_REQUIRES_COUNT[] = "count requires";
inline constexpr char CMP_TYPE_RPM_PROVIDES_COUNT[] = "count provides";

// ---- Grades of compared entries (the classes the page scripts filter by) ----
inline constexpr char CMP_RESULT_SAME[] = "same";
inline constexpr char CMP_RESULT_DIFF[] = "chg";
inline constexpr char CMP_RESULT_LESS[] = "del";
inline constexpr char CMP_RESULT_MORE[] = "add";

// ---- Version-change kinds of a repository row ("chg_type", keys of "pkg_version_ret") ----
inline constexpr char VERSION_DEl[] = "del";
inline constexpr char VERSION_ADD[] = "add";
inline constexpr char VERSION_UP[] = "up";
inline constexpr char VERSION_DOWN[] = "down";
inline constexpr char VERSION_SAME[] = "same";

struct TextPair {
    std::string_view key;
    std::string_view value;
};

/// A fixed, ordered text-to-text table. A key it does not hold gives nothing, never an error.
class TextMap {
public:
    template <std::size_t N>
    constexpr TextMap(const TextPair (&rows)[N]) : rows_(rows, N) {}

    constexpr std::optional<std::string_view> find(std::string_view key) const {
        for (const TextPair& row : rows_)
            if (row.key == key) return row.value;
        return std::nullopt;
    }
    std::optional<std::string> get(std::string_view key) const {
        auto found = find(key);
        return found ? std::optional<std::string>(std::string(*found)) : std::nullopt;
    }
    constexpr bool contains(std::string_view key) const { return find(key).has_value(); }
    constexpr std::size_t size() const { return rows_.size(); }
    constexpr auto begin() const { return rows_.begin(); }
    constexpr auto end() const { return rows_.end(); }

private:
    std::span<const TextPair> rows_;
};

/// A fixed collection of texts, tested by membership; iterates in its written order.
class TextSet {
public:
    template <std::size_t N>
    constexpr TextSet(const std::string_view (&items)[N]) : items_(items, N) {}

    constexpr bool contains(std::string_view text) const {
        for (std::string_view item : items_)
            if (item == text) return true;
        return false;
    }
    constexpr std::size_t size() const { return items_.size(); }
    constexpr auto begin() const { return items_.begin(); }
    constexpr auto end() const { return items_.end(); }

private:
    std::span<const std::string_view> items_;
};

namespace constants_detail {

inline constexpr TextPair kRpmRet[] = {
    {CMP_TYPE_RPM_CMDS, "ret cmds"},         {CMP_TYPE_RPM_CONFIG, "ret config"},
    {CMP_TYPE_RPM_SERVICES, "ret services"}, {CMP_TYPE_RPM_ABI, CMP_TYPE_RPM_ABI_RET},
    {CMP_TYPE_RPM_STATIC, "ret static"},     {CMP_TYPE_JAVA_ABI, CMP_TYPE_JAVA_ABI_RET},
};
inline constexpr TextPair kRpmCount[] = {
    {CMP_TYPE_RPM_CMDS, "count cmds"},         {CMP_TYPE_RPM_CONFIG, "count config"},
    {CMP_TYPE_RPM_SERVICES, "count services"}, {CMP_TYPE_RPM_ABI, "count elf"},
    {CMP_TYPE_RPM_STATIC, "count static"},     {CMP_TYPE_JAVA_ABI, CMP_TYPE_JAVA_ABI_COUNT},
};
inline constexpr std::string_view kSameFiles[] = {CMP_RESULT_SAME};
inline constexpr std::string_view kDiffResult[] = {CMP_RESULT_DIFF};

// Package compatibility codes: files, dependencies and ABI character ("XXX": no target package).
// A code's verdict is the worst of its characters: files and dependencies "0"/"1"/"2" as they
// stand, ABI "0" -> 0, "1" and "2" -> 1, "3" -> 2, "X" counts nothing; "XXX" needs analysis.
inline constexpr TextPair kCompatDescs[] = {
    {"XXX", "目标版本中无此软件包"},
    {"000", "文件兼容，依赖兼容，ABI兼容"},
    {"001", "文件兼容，依赖兼容，ABI有变更需分析(3级软件包)"},
    {"002", "文件兼容，依赖兼容，ABI有变更需分析(0-2级软件包)"},
    {"003", "文件兼容，依赖兼容，ABI不兼容"},
    {"00X", "文件兼容，依赖兼容，无ABI比较"},
    {"010", "文件兼容，依赖有变更需分析，ABI兼容"},
    {"011", "文件兼容，依赖有变更需分析，ABI有变更需分析(3级软件包)"},
    {"012", "文件兼容，依赖有变更需分析，ABI有变更需分析(0-2级软件包)"},
    {"013", "文件兼容，依赖有变更需分析，ABI不兼容"},
    {"01X", "文件兼容，依赖有变更需分析，无ABI比较"},
    {"020", "文件兼容，依赖不兼容，ABI兼容"},
    {"021", "文件兼容，依赖不兼容，ABI有变更需分析(3级软件包)"},
    {"022", "文件兼容，依赖不兼容，ABI有变更需分析(0-2级软件包)"},
    {"023", "文件兼容，依赖不兼容，ABI不兼容"},
    {"02X", "文件兼容，依赖不兼容，无ABI比较"},
    {"100", "文件有变更需分析，依赖兼容，ABI兼容"},
    {"101", "文件有变更需分析，依赖兼容，ABI有变更需分析(3级软件包)"},
    {"102", "文件有变更需分析，依赖兼容，ABI有变更需分析(0-2级软件包)"},
    {"103", "文件有变更需分析，依赖兼容，ABI不兼容"},
    {"10X", "文件有变更需分析，依赖兼容，无ABI比较"},
    {"110", "文件有变更需分析，依赖有变更需分析，ABI兼容"},
    {"111", "文件有变更需分析，依赖有变更需分析，ABI有变更需分析(3级软件包)"},
    {"112", "文件有变更需分析，依赖有变更需分析，ABI有变更需分析(0-2级软件包)"},
    {"113", "文件有变更需分析，依赖有变更需分析，ABI不兼容"},
    {"11X", "文件有变更需分析，依赖有变更需分析，无ABI比较"},
    {"120", "文件有变更需分析，依赖不兼容，ABI兼容"},
    {"121", "文件有变更需分析，依赖不兼容，ABI有变更需分析(3级软件包)"},
    {"122", "文件有变更需分析，依赖不兼容，ABI有变更需分析(0-2级软件包)"},
    {"123", "文件有变更需分析，依赖不兼容，ABI不兼容"},
    {"12X", "文件有变更需分析，依赖不兼容，无ABI比较"},
    {"200", "文件不兼容，依赖兼容，ABI兼容"},
    {"201", "文件不兼容，依赖兼容，ABI有变更需分析(3级软件包)"},
    {"202", "文件不兼容，依赖兼容，ABI有变更需分析(0-2级软件包)"},
    {"203", "文件不兼容，依赖兼容，ABI不兼容"},
    {"20X", "文件不兼容，依赖兼容，无ABI比较"},
    {"210", "文件不兼容，依赖有变更需分析，ABI兼容"},
    {"211", "文件不兼容，依赖有变更需分析，ABI有变更需分析(3级软件包)"},
    {"212", "文件不兼容，依赖有变更需分析，ABI有变更需分析(0-2级软件包)"},
    {"213", "文件不兼容，依赖有变更需分析，ABI不兼容"},
    {"21X", "文件不兼容，依赖有变更需分析，无ABI比较"},
    {"220", "文件不兼容，依赖不兼容，ABI兼容"},
    {"221", "文件不兼容，依赖不兼容，ABI有变更需分析(3级软件包)"},
    {"222", "文件不兼容，依赖不兼容，ABI有变更需分析(0-2级软件包)"},
    {"223", "文件不兼容，依赖不兼容，ABI不兼容"},
    {"22X", "文件不兼容，依赖不兼容，无ABI比较"},
    {"X00", "无文件比较，依赖兼容，ABI兼容"},
    {"X01", "无文件比较，依赖兼容，ABI有变更需分析(3级软件包)"},
    {"X02", "无文件比较，依赖兼容，ABI有变更需分析(0-2级软件包)"},
    {"X03", "无文件比较，依赖兼容，ABI不兼容"},
    {"X0X", "无文件比较，依赖兼容，无ABI比较"},
    {"X10", "无文件比较，依赖有变更需分析，ABI兼容"},
    {"X11", "无文件比较，依赖有变更需分析，ABI有变更需分析(3级软件包)"},
    {"X12", "无文件比较，依赖有变更需分析，ABI有变更需分析(0-2级软件包)"},
    {"X13", "无文件比较，依赖有变更需分析，ABI不兼容"},
    {"X1X", "无文件比较，依赖有变更需分析，无ABI比较"},
    {"X20", "无文件比较，依赖不兼容，ABI兼容"},
    {"X21", "无文件比较，依赖不兼容，ABI有变更需分析(3级软件包)"},
    {"X22", "无文件比较，依赖不兼容，ABI有变更需分析(0-2级软件包)"},
    {"X23", "无文件比较，依赖不兼容，ABI不兼容"},
    {"X2X", "无文件比较，依赖不兼容，无ABI比较"},
};
inline constexpr std::string_view kPassCodes[] = {
    "000",
    "00X",
    "X00",
    "X0X",
};
inline constexpr std::string_view kAnalyserCodes[] = {
    "XXX", "001", "002", "010", "011", "012", "01X", "100", "101", "102", "10X",
    "110", "111", "112", "11X", "X01", "X02", "X10", "X11", "X12", "X1X",
};
inline constexpr std::string_view kErrorCodes[] = {
    "003", "013", "020", "021", "022", "023", "02X", "103", "113", "120", "121", "122",
    "123", "12X", "200", "201", "202", "203", "20X", "210", "211", "212", "213", "21X",
    "220", "221", "222", "223", "22X", "X03", "X13", "X20", "X21", "X22", "X23", "X2X",
};

}  // namespace constants_detail

/// Component key -> verdict key.
inline constexpr TextMap CMP_TYPE_RPM_RET{constants_detail::kRpmRet};
/// Component key -> counts key.
inline constexpr TextMap CMP_TYPE_RPM_COUNT{constants_detail::kRpmCount};

/// Grades counted as unchanged / as changed.
inline constexpr TextSet CMP_SAME_FILES{constants_detail::kSameFiles};
inline constexpr TextSet CMP_DIFF_RESULT{constants_detail::kDiffResult};

/// Package compatibility code -> description; every one of the 61 codes has one.
inline constexpr TextMap tranfer_compatibility_dict{constants_detail::kCompatDescs};
/// The three verdict classes of the codes (verdict 0, 1, 2); each code is in exactly one.
inline constexpr TextSet pass_code{constants_detail::kPassCodes};
inline constexpr TextSet analyser_code{constants_detail::kAnalyserCodes};
inline constexpr TextSet error_code{constants_detail::kErrorCodes};

/// Display texts of the verdicts 0, 1, 2 (those of tool::analyser_result()).
inline constexpr std::array<std::string_view, 3> RET_DESC = {"通过", "需人工分析", "不通过"};

}  // namespace tool
