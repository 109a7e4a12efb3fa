#pragma once
// Which characters may stand in a field name of a sign-field list.

namespace signature {

// A letter or number in the Unicode sense (any letter or number category), or "-".
bool IsValid(char32_t c);

// The separator test of a sign-field list: neither a valid name character nor "(" or ")".
bool isInvalidSignHeaderRune(char32_t c);

}  // namespace signature
