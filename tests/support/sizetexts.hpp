#pragma once
// Texts a repository index may give as a size, with the number Python's int() reads in each
// (nothing where int() refuses it); a value past 64 bits as the nearest end of long long. Every
// reader of repository metadata is checked against the same rows. None is empty: an empty size
// element is its own error in the readers.
#include <climits>
#include <optional>

namespace testsupport {

struct SizeText {
    const char* text;
    std::optional<long long> number;
};

inline constexpr SizeText kSizeTexts[] = {
    {"12", 12},
    {" 12 ", 12},
    {"\t7\n", 7},
    {"+5", 5},
    {"1_000", 1000},
    {"\xd9\xa1\xd9\xa2", 12},  // Arabic-Indic digits one and two
    {"007", 7},
    {"-5", -5},
    {"99999999999999999999", LLONG_MAX},
    {"-99999999999999999999", LLONG_MIN},
    {"12.0", std::nullopt},
    {"1e3", std::nullopt},
    {"0x10", std::nullopt},
    {"1__0", std::nullopt},
    {"_1", std::nullopt},
    {"1_", std::nullopt},
    {"+", std::nullopt},
    {"12 3", std::nullopt},
    {"99999999999999999999x", std::nullopt},
};

}  // namespace testsupport
