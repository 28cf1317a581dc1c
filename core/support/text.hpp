#pragma once
// Small text helpers shared by every area: UTF-8 repair and cutting, trimming,
// case folding of ASCII, splitting.

#include <string>
#include <string_view>
#include <vector>

namespace korvane::text {

// Replaces every invalid UTF-8 sequence with U+FFFD, as decoding "with
// invalid bytes replaced" does.
std::string repair_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The number of bytes at the end that begin a character not yet complete
// (0 to 3): what a reader of a stream keeps for its next read.
std::size_t incomplete_utf8_tail(std::string_view bytes);

// The first `max_chars` code points of valid UTF-8 text.
std::string utf8_head_chars(std::string_view text, std::size_t max_chars);
// The last `max_chars` code points of valid UTF-8 text.
std::string utf8_tail_chars(std::string_view text, std::size_t max_chars);
std::size_t utf8_length(std::string_view text);

std::string_view trim_view(std::string_view text);
std::string trim(std::string_view text);
std::string lower_ascii(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);
// Moves `position` past the spaces and tabs that stand there.
void skip_blanks(std::string_view text, std::size_t& position);
bool is_blank(std::string_view text);

// Splits at every occurrence of `separator`, keeping empty pieces.
std::vector<std::string> split(std::string_view text, char separator);
// Splits at runs of ASCII white space, dropping empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Collapses every run of white space into one blank and trims the ends.
std::string collapse_whitespace(std::string_view text);
// `sentence` ending in one full stop: as it is when it ends in one already,
// else with one added. Where a text that may be a sentence of its own (an
// error's) is embedded in a longer one, so that it never reads "..".
std::string full_stop(std::string_view sentence);

// The forms of one text in a CSV field (quoted only when it holds a comma,
// a quote or a line break) and in HTML (the five special characters as
// entities).
std::string csv_field(std::string_view value);
std::string html_escape(std::string_view value);

// Lower-case hexadecimal of random bytes, `digits` characters long.
std::string random_hex(std::size_t digits);

}  // namespace korvane::text
