#pragma once
// Whole-text glob matching as the policy's patterns use it: "*" any run of
// characters (blanks and "/" included), "?" one character. With `classes`,
// "[...]" is a class ("[!...]" its complement, "a-z" a range) and a "["
// without its "]" a plain character; without, every "[" is plain, as the
// coding agent reads its rules. Characters are code points, not bytes.

#include <string_view>

namespace korvane::security {

bool glob_match(std::string_view text, std::string_view pattern, bool classes = true);

}  // namespace korvane::security
