#pragma once
// Unicode case folding of UTF-8 text, for matching words without regard to
// case in any script ("Sécurité" and "SÉCURITÉ", "Straße" and "STRASSE").

#include <string>
#include <string_view>

namespace korvane::fleet {

// The full case folding of every code point (one may fold into two or
// three, as "ß" into "ss"). Bytes that are not valid UTF-8 pass unchanged.
std::string case_fold(std::string_view text);

}  // namespace korvane::fleet
