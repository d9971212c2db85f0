// The one reading of repository index sizes, the bound on what a metadata file decodes to, and
// the index as every reader parses it.
#include "tool/repo/repomd.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/sizetexts.hpp"
#include "tool/archive/decompress.hpp"
#include "tool/formats/xmlnodes.hpp"

TEST(RepomdSizes, ReadAsPythonIntReadsThem) {
    for (const auto& row : testsupport::kSizeTexts) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(tool::repo::size_number(row.text), row.number);
        // As an entry's size in bytes: a negative number is no size either.
        const std::string xml = std::string("<repomd><data type=\"primary_db\"><size>") + row.text +
                                "</size><open-size>" + row.text + "</open-size></data></repomd>";
        pugi::xml_document doc;
        const tool::repo::Entry e = tool::repo::read_entry(tool::first_descendant(tool::repo::load(doc, xml), "data"));
        const std::optional<unsigned long long> bytes = row.number && *row.number >= 0
                                                            ? std::optional<unsigned long long>(*row.number)
                                                            : std::nullopt;
        EXPECT_EQ(e.size_bytes(), bytes);
        EXPECT_EQ(e.open_size_bytes(), bytes);
    }
    EXPECT_EQ(tool::repo::size_number(""), std::nullopt);
    // The largest that fits, and one past it, held there.
    EXPECT_EQ(tool::repo::size_number("9223372036854775807"), LLONG_MAX);
    EXPECT_EQ(tool::repo::size_number("9223372036854775808"), LLONG_MAX);
    EXPECT_EQ(tool::repo::size_number("-9223372036854775808"), LLONG_MIN);
}

TEST(RepomdSizes, DeclaredOpenSizeBoundsOnlyBelowTheInflateLimit) {
    const unsigned long long floor = tool::kInflateFloor;
    struct Case {
        std::optional<unsigned long long> open_size;
        unsigned long long compressed, bound;
    } cases[] = {
        {std::nullopt, 1000, floor},
        {std::nullopt, 10ULL << 20, 1000ULL << 20},
        {5000, 1000, 5000},
        {ULLONG_MAX, 1000, floor},
        {9223372036854775807ULL, 10ULL << 20, 1000ULL << 20},
        {0, 1000, 0},
        // a compressed size whose hundredfold does not fit stays at the largest bound
        {std::nullopt, ULLONG_MAX, (ULLONG_MAX / tool::kInflateRatio) * tool::kInflateRatio},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool::repo::decoded_bound(c.open_size, c.compressed), c.bound)
            << c.open_size.value_or(0) << " " << c.compressed;
}

// Whitespace, an empty CDATA section and comments are the document's own: the first child's value
// is what it is in every reader.
TEST(RepomdLoad, FirstChildValuesAsWritten) {
    struct Case {
        const char* checksum;
        std::optional<std::string> text;
    } cases[] = {
        {"abc", "abc"},       {" <![CDATA[]]>abc", " abc"}, {"<![CDATA[]]>abc", "abc"}, {"  abc  ", "  abc  "},
        {"<!--c-->abc", "c"}, {"<?p x?>abc", "x"},          {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checksum);
        const std::string xml = std::string("<repomd><data type=\"primary_db\"><checksum type=\"sha256\">") +
                                c.checksum + "</checksum></data></repomd>";
        pugi::xml_document doc;
        const tool::repo::Entry e = tool::repo::read_entry(tool::first_descendant(tool::repo::load(doc, xml), "data"));
        EXPECT_EQ(e.checksum.text, c.text);
    }
}
