/*
 * Checks the state a new package source starts with and which of its methods a subclass must
 * supply, using a small subclass that opens the protected fields.
 */
#include "collector/source.hpp"

#include <gtest/gtest.h>

#include <type_traits>

using collector::Source;

namespace {

class OnlyPre : public Source {
public:
    using Source::Source;
    std::string pre(const std::string& arch, std::optional<int>) override { return arch; }
};

class Repo : public OnlyPre {
public:
    using OnlyPre::OnlyPre;
    void repo_post() override {}
    // The binary package objects are built elsewhere; an empty handle is enough to count.
    void add(const std::string& key) { _builtpkgs[key] = nullptr; }
    const std::string& work_dir() const { return _work_dir; }
    const std::optional<std::string>& source_rpm() const { return _source_rpm; }
};

}  // namespace

static_assert(std::is_abstract_v<Source>);
// Overriding pre alone is not enough; repo_post is still missing.
static_assert(std::is_abstract_v<OnlyPre>);
static_assert(!std::is_abstract_v<Repo>);

TEST(Source, StartsEmpty) {
    Repo r("/work");
    EXPECT_EQ(r.name(), "");
    EXPECT_EQ(r.work_dir(), "/work");
    EXPECT_EQ(r.source_rpm(), std::nullopt);
    EXPECT_TRUE(r.all_provides().empty());
    EXPECT_TRUE(r.is_empty());
    // The call goes through the base because the default for the second argument is declared
    // there; the override has none.
    Source& s = r;  // callers pass the architecture alone
    EXPECT_EQ(s.pre("x86_64"), "x86_64");
}

TEST(Source, IsEmptyAnswersWhetherPackagesAreMissing) {
    Repo r("/work", "os");
    EXPECT_EQ(r.name(), "os");
    r.add("bash");
    EXPECT_FALSE(r.is_empty());
}

TEST(Source, AllProvidesIsTheSetItself) {
    Repo r("/work");
    r.all_provides().insert("libc.so.6()(64bit)");
    EXPECT_TRUE(r.all_provides().contains("libc.so.6()(64bit)"));
    // The same address twice means a reference is returned, so the insert above changed the
    // source's own set.
    EXPECT_EQ(&r.all_provides(), &r.all_provides());
}
