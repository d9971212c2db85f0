// Resolution of relative references (RFC 3986, section 5).
#include <gtest/gtest.h>

#include "tool/http.hpp"

TEST(ResolveUrl, ReferencesAgainstABase) {
    struct Case {
        const char* base;
        const char* ref;
        const char* expected;
    } cases[] = {
        {"http://h/repo/", "repodata/repomd.xml", "http://h/repo/repodata/repomd.xml"},
        {"http://h/repo", "repodata/repomd.xml", "http://h/repodata/repomd.xml"},
        {"http://h/repo/", "https://o/x.rpm", "https://o/x.rpm"},
        {"http://h", "x", "http://h/x"},
        {"http://h:8080/r/", "../Packages/a b.rpm", "http://h:8080/Packages/a b.rpm"},
        // The examples of RFC 3986 section 5.4.
        {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "//g", "http://g"},
        {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
        {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
        {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
        {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
        {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
        {"http://a/b/c/d;p?q", "../..", "http://a/"},
    };
    for (auto& c : cases) EXPECT_EQ(tool::http::resolve_url(c.base, c.ref), c.expected) << c.base << " + " << c.ref;
}
