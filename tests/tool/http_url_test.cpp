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

TEST(UrlForDisplay, CredentialsLeaveEveryUrlOfTheText) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"http://alice:pw@h:8080/r/repodata/repomd.xml", "http://h:8080/r/repodata/repomd.xml"},
        {"https://alice@h/r", "https://h/r"},
        {"http://h/r?x=a@b", "http://h/r?x=a@b"},
        {"http://a:p@h", "http://h"},
        {"http://u:p@o/x,http://v:q@t/y", "http://o/x,http://t/y"},
        {"http://u:p@o,http://v:q@t", "http://o,http://t"},
        {"download file error: http://u:p@h/a.rpm: HTTP 404", "download file error: http://h/a.rpm: HTTP 404"},
        {"/srv/repo/x86_64", "/srv/repo/x86_64"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(tool::http::url_for_display(c.text), c.expected) << c.text;
}
