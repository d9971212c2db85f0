#pragma once
// The day key of the local web service and its client.
#include <string>
#include <string_view>

namespace tool {

/// The day key: SHA-256, as 64 lower-case hex characters, of the local date ("%Y-%m-%d") of
/// `now` (default: the clock), a separator, a fixed word, a separator and the 12-character
/// constant of the setting AUTH_KEY_CONSTANT. Never log it.
std::string calc_auth_key();
std::string calc_auth_key(long long now);
/// Whether the day key is made with the constant that ships in the program (the setting is
/// unset, empty or that value): then any local user can compute it.
bool auth_key_constant_is_default();
/// Compares a key from a request with the expected one in constant time.
bool auth_key_equal(std::string_view given, std::string_view expected);

}  // namespace tool
