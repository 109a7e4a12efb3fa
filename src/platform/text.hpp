#pragma once
// Text comparison the way the operating system compares account names.
#include <string_view>

namespace platform {

// Whether two UTF-8 account names name the same account, letter case aside.
// Linux: equal under Unicode simple case folding (one code point to one code point, no other
// normalisation): "ADMIN" = "admin", "ς" = "Σ", "K" (KELVIN SIGN) = "k", but "ß" != "ss".
// Windows: the system's ordinal case-insensitive comparison (both sides upper-cased unit by unit
// with the system's table), which is how Windows compares account names; it differs from
// folding for a few characters, such as the KELVIN SIGN, which it keeps apart from "k".
// Both: bytes that are not valid UTF-8 compare as themselves, never equal to a character.
bool SameAccountName(std::string_view a, std::string_view b);

}  // namespace platform
