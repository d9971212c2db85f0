// The day key shared by the local web service and its client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "tool/config/authkey.hpp"
#include "tool/process/shellcmd.hpp"

using namespace tool;

namespace {
// Runs the body with the process's time zone set to `tz`, then restores it.
template <class F>
void in_zone(const char* tz, F body) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
    body();
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

std::string sha256_hex(const std::string& text) {
    ShellResult r = shell_cmd({"sha256sum"}, text);
    return r.out.substr(0, 64);
}

constexpr long long k20240305Noon = 1709640000;  // 2024-03-05 12:00:00 UTC
}  // namespace

TEST(AuthKey, DigestOfTheDayAndTheFixedParts) {
    in_zone("UTC", [] {
        std::string key = calc_auth_key(k20240305Noon);
        EXPECT_EQ(key, sha256_hex("2024-03-05|webconsole#Ov7rQx2mK9pT"));
        EXPECT_EQ(key.size(), 64u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The constant is a setting: both sides change with it.
        ::setenv("TARNIXER_AUTH_KEY_CONSTANT", "abcdefghijkl", 1);
        EXPECT_EQ(calc_auth_key(k20240305Noon), sha256_hex("2024-03-05|webconsole#abcdefghijkl"));
        ::unsetenv("TARNIXER_AUTH_KEY_CONSTANT");
        // The clock form agrees with the explicit moment.
        EXPECT_EQ(calc_auth_key(), calc_auth_key(static_cast<long long>(std::time(nullptr))));
    });
}

TEST(AuthKey, ChangesAtLocalMidnight) {
    in_zone("UTC", [] {
        long long midnight = 1709683200;  // 2024-03-06 00:00:00 UTC
        EXPECT_EQ(calc_auth_key(midnight - 43200), calc_auth_key(midnight - 1));
        EXPECT_NE(calc_auth_key(midnight - 1), calc_auth_key(midnight));
        EXPECT_EQ(calc_auth_key(midnight), calc_auth_key(midnight + 86399));
    });
    // 20:00 UTC on 5 March is already 6 March at UTC+8.
    std::string utc, east;
    in_zone("UTC", [&] { utc = calc_auth_key(k20240305Noon + 8 * 3600); });
    in_zone("CST-8", [&] { east = calc_auth_key(k20240305Noon + 8 * 3600); });
    EXPECT_NE(utc, east);
    in_zone("UTC", [&] { utc = calc_auth_key(k20240305Noon + 86400); });
    EXPECT_EQ(utc, east);
}

TEST(AuthKey, ConstantTimeComparison) {
    std::string key = calc_auth_key(k20240305Noon);
    EXPECT_TRUE(auth_key_equal(key, key));
    std::string other = key;
    other[63] = other[63] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(auth_key_equal(other, key));
    EXPECT_FALSE(auth_key_equal(key.substr(0, 63), key));
    EXPECT_FALSE(auth_key_equal(key + "0", key));
    EXPECT_FALSE(auth_key_equal("", key));
}
