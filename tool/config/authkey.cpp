#include "tool/config/authkey.hpp"

#include <openssl/crypto.h>

#include <ctime>

#include "tool/config/settings.hpp"
#include "tool/formats/digest.hpp"

namespace tool {

namespace {
// Shared by the service and its client; the constant can be changed for both at once through
// the setting AUTH_KEY_CONSTANT.
constexpr char kAuthSeparator1 = '|';
constexpr const char* kAuthWord = "webconsole";
constexpr char kAuthSeparator2 = '#';
constexpr const char* kAuthConstant = "Ov7rQx2mK9pT";
}  // namespace

std::string calc_auth_key() { return calc_auth_key(static_cast<long long>(std::time(nullptr))); }

bool auth_key_constant_is_default() {
    const std::string given = settings::value("AUTH_KEY_CONSTANT", "");
    return given.empty() || given == kAuthConstant;
}

std::string calc_auth_key(long long now) {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::string material = std::string(date) + kAuthSeparator1 + kAuthWord + kAuthSeparator2 +
                           settings::value("AUTH_KEY_CONSTANT", kAuthConstant);
    Hasher hasher("sha256");
    hasher.update(material);
    OPENSSL_cleanse(material.data(), material.size());
    return hasher.hex_digest();
}

bool auth_key_equal(std::string_view given, std::string_view expected) {
    // The content is compared in full whatever the lengths; only the length itself can show.
    std::string padded(expected.size(), '\0');
    for (size_t i = 0; i < padded.size() && i < given.size(); ++i) padded[i] = given[i];
    bool same = CRYPTO_memcmp(padded.data(), expected.data(), expected.size()) == 0;
    return same && given.size() == expected.size();
}

}  // namespace tool
