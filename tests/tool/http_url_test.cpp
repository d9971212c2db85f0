// Resolution of relative references (RFC 3986, section 5).
#include <gtest/gtest.h>

#include "tool/net/http.hpp"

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

// A user name or password may hold any of these; the authority is read as urllib.parse reads it:
// to its first '/', '?' or '#', the user information to the last '@' before that. The expected
// texts are what urlunsplit gives with the netloc's part after its last '@' (Python 3.11). A blank
// ends the authority too (no request takes a URL holding one): a URL among words keeps its host.
TEST(UrlForDisplay, PasswordsOfAnyCharactersLeaveAsUrllibReadsThem) {
    const std::string kept = "repo.example:8080/os/x86_64/?arch=x86_64#top";
    for (char c : std::string(",;:@%!$&'()*+=")) {
        const std::string password = std::string("pa") + c + "ss";
        EXPECT_EQ(tool::http::url_for_display("http://mirror:" + password + "@" + kept), "http://" + kept) << password;
        // the same as one URL of a list, before and after another
        EXPECT_EQ(tool::http::url_for_display("http://mirror:" + password + "@" + kept + ",https://v:q@t/y"),
                  "http://" + kept + ",https://t/y")
            << password;
        EXPECT_EQ(tool::http::url_for_display("https://v:q@t/y,http://mirror:" + password + "@" + kept),
                  "https://t/y,http://" + kept)
            << password;
    }
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"http://mirror:pa,ss@repo.example/os/", "http://repo.example/os/"},
        {"http://u:,;:@%!$&'()*+=@h:1/p", "http://h:1/p"},
        {"https://u@s:p@h", "https://h"},
        // a blank ends the authority: what follows it is other words
        {"http://u:,;:@%!$&'()*+= @h:1/p", "http://%!$&'()*+= @h:1/p"},
        {"http://a b:c d@h:81?q", "http://a b:c d@h:81?q"},
        {"https://user name:p w@h", "https://user name:p w@h"},
        {"http://h1 mail me@x.org", "http://h1 mail me@x.org"},
        {"http://u:p@h1 mail me@x.org", "http://h1 mail me@x.org"},
        {"http://h1\tu:p@x", "http://h1\tu:p@x"},
        {"repos: http://u:p@h1 http://v:q@h2/x", "repos: http://h1 http://h2/x"},
        // a scheme-less "//" authority, alone, in a list or after a blank; not one inside a path
        {"//u:p@h/x", "//h/x"},
        {"//u:p@h", "//h"},
        {"http://a:b@o,//u:p@h/x", "http://o,//h/x"},
        {"download file error: //u:p@h/x: HTTP 404", "download file error: //h/x: HTTP 404"},
        {"http://h//u:p@x/y", "http://h//u:p@x/y"},
        {"/srv//u@x/y", "/srv//u@x/y"},
        // '/', '?' and '#' end the authority: an '@' after them is the path's, query's or fragment's
        {"http://h/p@x", "http://h/p@x"},
        {"http://u:p@h#frag@x", "http://h#frag@x"},
        {"ftp://u:p#x@h/p", "ftp://u:p#x@h/p"},
        // lists without paths: a URL ends where the next one's scheme begins
        {"http://u:p,q@o,http://v:q@t", "http://o,http://t"},
        {"http://u:p@o, https://v:q@t", "http://o, https://t"},
        {"http://u:p@,x@o,svn+ssh://v:q,r@t:22", "http://o,svn+ssh://t:22"},
    };
    for (auto& c : cases) EXPECT_EQ(tool::http::url_for_display(c.text), c.expected) << c.text;
}

TEST(IsHttpUrl, SchemeInAnyCaseAndSomethingAfterIt) {
    struct Case {
        const char* url;
        bool expected;
    } cases[] = {
        {"http://h/kojihub", true}, {"HTTPS://h", true}, {"hTtP://x", true},
        {"http://", false},         {"https://", false}, {"ftp://h/", false},
        {"127.0.0.1:80", false},    {"None", false},     {"", false},
        {" http://h", false},       {"//h/x", false},    {"file:///x", false},
    };
    for (auto& c : cases) EXPECT_EQ(tool::http::is_http_url(c.url), c.expected) << c.url;
}
