/*
 * Recognises and makes the run, plan and task ids. Both dated forms share one matcher that takes
 * the prefix and the hex length; new ids are put together from the same prefixes and lengths, so
 * the two sides must change together. The plain form is wider: whatever passes a dated check
 * passes it too.
 */
#include "core/records/ids.hpp"

#include <algorithm>

#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::records {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower_hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }
bool letter_or_digit(char c) { return digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "<prefix>YYYY-MM-DD-" followed by exactly `hex_digits` lower-case hex digits.
bool dated_id(std::string_view value, std::string_view prefix, std::size_t hex_digits) {
  if (!value.starts_with(prefix)) return false;
  value.remove_prefix(prefix.size());
  constexpr std::string_view kDate = "0000-00-00-";
  // The exact length is settled before any indexing, so value[i] stays in range; a run id must
  // have 11 + 10 = 21 characters left here.
  if (value.size() != kDate.size() + hex_digits) return false;
  for (std::size_t i = 0; i < kDate.size(); ++i) {
    if (kDate[i] == '-' ? value[i] != '-' : !digit(value[i])) return false;
  }
  return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(kDate.size()), value.end(), lower_hex);
}

}  // namespace

bool is_run_id(std::string_view value) { return dated_id(value, "run-", 10); }
bool is_plan_id(std::string_view value) { return dated_id(value, "plan-", 8); }

bool is_plain_id(std::string_view value) {
  // The empty test comes first because front() needs at least one character.
  if (value.empty() || !letter_or_digit(value.front())) return false;
  return std::all_of(value.begin() + 1, value.end(),
                     [](char c) { return letter_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

void require_plain_id(std::string_view value, std::string_view what) {
  if (!is_plain_id(value)) {
    throw InvalidArgument("The " + std::string(what) + " \"" + std::string(value) +
                          "\" is not a plain name of letters, digits, \".\", \"_\" and \"-\".");
  }
}

std::string new_run_id() { return "run-" + utc_date() + "-" + text::random_hex(10); }
std::string new_plan_id() { return "plan-" + utc_date() + "-" + text::random_hex(8); }

}  // namespace korvane::records
