/*
 * Merges settings into TOML configuration and OpenCode JSON files while keeping tables and keys
 * that a merge does not set. TOML is edited as text lines: read_lines normalises the file, Layout
 * locates headers and continued values, set_key or append_section changes the lines, and
 * write_lines renders them. JSON is stripped of comments, parsed, changed as a tree and serialised
 * again. Both paths end in write_if_changed, which skips equal text, backs up an existing file and
 * then replaces its content.
 */
#include "core/config_files/configuration.hpp"

#include "core/inference/backend.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "core/config/config.hpp"
#include "core/layout/layout.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/links.hpp"
#include "core/support/text.hpp"
#include "core/support/tools.hpp"

namespace korvane::config_files {
namespace {

constexpr std::string_view kBackupSuffix = ".korvane-backup";

// A backend word also names a TOML section, so only the table's words may
// reach a header line.
config::Backend require_backend(std::string_view backend) {
  const auto kind = config::parse_backend(backend);
  if (!kind) throw InvalidArgument("unsupported inference backend: " + std::string(backend));
  return *kind;
}

// Callers carry on after their check as if the error were clear, so throw_for_errno has to throw
// for every code passed here; returning from a noreturn function is undefined.
[[noreturn]] void fail(const std::error_code& error, const std::string& action, const fs::path& path) {
  files::throw_for_errno(error.value(), action, path);
}

// ------------------------------------------------------------ reading text

// CRLF and lone CR read as LF, as a text-mode read does.
std::string to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CRLF pair, so "a\r\nb" gives one line break while "a\r\rb" gives two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The file's text with LF line ends, or nullopt when it is not a regular
// file. An unreadable file or one that is not UTF-8 fails.
std::optional<std::string> read_existing(const fs::path& path) {
  std::error_code error;
  // The overload with an error code does not throw for a missing path. A missing file, a folder
  // and a failed query all give nullopt, which callers treat as "no file yet".
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::string bytes = files::read_text(path);
  if (!text::is_valid_utf8(bytes)) throw InvalidArgument(path.string() + " is not UTF-8 text.");
  return to_lf(bytes);
}

// Lines without their LF; a final LF starts no further line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines = text::split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A missing file yields no lines, so the merges below build a new file through the same steps that
// edit an old one.
std::vector<std::string> read_lines(const fs::path& path) {
  const std::optional<std::string> text = read_existing(path);
  return text ? split_lines(*text) : std::vector<std::string>{};
}

// LF line ends, no trailing white space, exactly one final LF.
std::string finish(const std::vector<std::string>& lines) {
  const std::string joined = text::join(lines, "\n");
  // Only the end of the whole text is trimmed; spaces at the end of an inner line stay. Without
  // any lines the result is a single LF.
  std::size_t end = joined.size();
  while (end > 0 && (joined[end - 1] == ' ' || (joined[end - 1] >= '\t' && joined[end - 1] <= '\r'))) --end;
  return joined.substr(0, end) + "\n";
}

// ------------------------------------------------------------ TOML values

void append_hex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Emits the highest hex digit first: 0xE9 with four digits is shifted by 12, 8, 4 and 0 and
  // gives 00E9. Bits above the requested digits are dropped, so the caller must ask for enough of
  // them.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// A TOML basic string that holds only printable ASCII: every control and
// every non-ASCII character is an escape, so the value can neither end its
// line nor its string.
std::string toml_text(std::string_view value) {
  // The repair has to come first: the decoder below trusts each lead byte and reads its following
  // bytes without checking the end of the text.
  const std::string valid = text::repair_utf8(value);
  std::string out = "\"";
  for (std::size_t i = 0; i < valid.size();) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    std::uint32_t code = byte;
    std::size_t length = 1;
    if (byte >= 0xF0) {
      code = byte & 0x07;
      length = 4;
    } else if (byte >= 0xE0) {
      code = byte & 0x0F;
      length = 3;
    } else if (byte >= 0xC0) {
      code = byte & 0x1F;
      length = 2;
    }
    // Each following byte adds six bits. For the bytes C3 A9 the lead leaves 3, and (3 << 6) |
    // 0x29 gives 0xE9.
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += length;
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (code < 0x20 || code >= 0x7F) {
          if (code > 0xFFFF) {
            out += "\\U";
            append_hex(out, code, 8);
          } else {
            out += "\\u";
            append_hex(out, code, 4);
          }
        } else {
          out += static_cast<char>(code);
        }
    }
  }
  return out + "\"";
}

// The array stays on one line because entry_line and set_key handle a rendered value as a single
// line.
std::string toml_texts(const std::vector<std::string>& values) {
  std::vector<std::string> rendered;
  rendered.reserve(values.size());
  for (const std::string& value : values) rendered.push_back(toml_text(value));
  return "[" + text::join(rendered, ", ") + "]";
}

std::string toml_bool(bool value) { return value ? "true" : "false"; }

std::string toml_integer(std::int64_t value) { return std::to_string(value); }

// The shortest text that reads back to the same real; a whole number keeps
// ".0" so that it stays a real in TOML.
std::string toml_real(double value) {
  char buffer[64];
  // The shortest form of any double fits well within 64 characters, so the result's error code is
  // not consulted.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out(buffer, result.ptr);
  // Looks for any one of these characters, not for the sequence: "0.25" has a point, "1e+30" an
  // exponent, and "inf" and "nan" their letters. Only plain digits such as "2" pass, and become
  // "2.0".
  if (out.find_first_of(".einf") == std::string::npos) out += ".0";
  return out;
}

// Both parts are written out verbatim, so the key must be a valid bare TOML key and raw text has
// to pass through one of the toml_ functions first.
struct Entry {
  std::string key;
  std::string value;  // already rendered
};

std::string entry_line(const Entry& entry) { return entry.key + " = " + entry.value; }

// ------------------------------------------------------------ TOML lines

// Marks the lines that continue a value begun on an earlier line (a
// multi-line array or string). Such a line is never a header or a key line,
// even when it begins with "[", and it belongs to the value it continues.
std::vector<bool> continuation_lines(const std::vector<std::string>& lines) {
  // Tracks triple-quoted strings only, since these can span lines; in a basic one a backslash
  // escapes the next character, in a literal one it does not. This state and the bracket depth
  // carry over from line to line.
  enum class Open { none, basic, literal };
  Open open = Open::none;
  int depth = 0;
  std::vector<bool> result(lines.size(), false);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view s = lines[n];
    // Taken before the line is scanned, because only what earlier lines left open counts. With
    // "roles = [", "\"a\"," and "]" on three lines, the second and third are marked, the closing
    // line included.
    result[n] = open != Open::none || depth > 0;
    if (!result[n] && text::trim_view(s).starts_with('[')) continue;  // a header holds no value
    std::size_t i = 0;
    const auto at = [&](std::string_view token) { return s.substr(i, token.size()) == token; };
    // A closing triple quote may carry up to two quotes of the content.
    const auto close = [&](char quote) {
      i += 3;
      // With four quotes before a "]", the fourth belongs to the content. Left unread, it would
      // open a new string that hides the bracket, and the depth would stay raised for the lines
      // that follow.
      for (int extra = 0; extra < 2 && i < s.size() && s[i] == quote; ++extra) ++i;
      open = Open::none;
    };
    while (i < s.size()) {
      if (open == Open::basic) {
        // Stepping over the escaped character keeps \" from counting towards a closing quote. A
        // backslash at the end of the line moves i past the size, which simply ends the scan of
        // this line.
        if (s[i] == '\\') {
          i += 2;
        } else if (at("\"\"\"")) {
          close('"');
        } else {
          ++i;
        }
        continue;
      }
      if (open == Open::literal) {
        if (at("'''")) {
          close('\'');
        } else {
          ++i;
        }
        continue;
      }
      const char c = s[i];
      // The rest is a comment, whose brackets and quotes must not change the state.
      if (c == '#') break;
      // Triple quotes are tested before single ones; otherwise """ would read as an empty string
      // followed by the start of another.
      if (at("\"\"\"")) {
        open = Open::basic;
        i += 3;
      } else if (at("'''")) {
        open = Open::literal;
        i += 3;
      } else if (c == '"') {
        // Steps over a one-line string as a unit, so a bracket or "#" inside it does not count.
        // One without a closing quote ends with the line and leaves nothing open.
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          if (s[i] == '\\') ++i;
        }
        ++i;
      } else if (c == '\'') {
        // Literal strings have no escapes, so the very next quote closes them; if there is none,
        // the rest of the line is skipped.
        i = s.find('\'', i + 1);
        i = i == std::string_view::npos ? s.size() : i + 1;
      } else {
        if (c == '[' || c == '{') ++depth;
        // A stray closing bracket is ignored, since a negative depth would cancel out the next
        // opening one.
        if ((c == ']' || c == '}') && depth > 0) --depth;
        ++i;
      }
    }
  }
  return result;
}

struct Header {
  std::string name;  // without brackets and surrounding white space
  bool array = false;
};

// The table named by a header line; a comment after it does not count.
std::optional<Header> parse_header(std::string_view line) {
  std::string_view s = text::trim_view(line);
  if (!s.starts_with('[')) return std::nullopt;
  Header header;
  header.array = s.starts_with("[[");
  s.remove_prefix(header.array ? 2 : 1);
  std::size_t i = 0;
  // A "]" inside a quoted key part does not end the name: [a."x]y"] gives a."x]y" with its quotes
  // kept. A quote that is never closed cuts the name off just before it.
  for (; i < s.size() && s[i] != ']'; ++i) {
    if (s[i] == '"' || s[i] == '\'') {
      const std::size_t closing = s.find(s[i], i + 1);
      if (closing == std::string_view::npos) break;
      i = closing;
    }
  }
  header.name = text::trim(s.substr(0, i));
  return header;
}

// Where a file's tables and values lie: which lines continue a multi-line
// value and which are headers (never a continued line).
struct Layout {
  std::vector<bool> continued;
  std::vector<std::optional<Header>> headers;

  explicit Layout(const std::vector<std::string>& lines) : continued(continuation_lines(lines)) {
    headers.resize(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!continued[i]) headers[i] = parse_header(lines[i]);
    }
  }

  // The header line of the table `name`, then the index where its body
  // ends: the next header or the end of the file.
  std::optional<std::pair<std::size_t, std::size_t>> section(std::string_view name) const {
    // The first matching table wins. An array table is never returned, yet its header ends a body,
    // as does that of a subtable. For "[worker]", "x = 1", "" and "[a]" the result for worker is
    // {0, 3}, blank line included.
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (headers[i] && !headers[i]->array && headers[i]->name == name) {
        std::size_t end = i + 1;
        while (end < headers.size() && !headers[end]) ++end;
        return std::pair{i, end};
      }
    }
    return std::nullopt;
  }

  // The line just past the value that starts on `index`.
  std::size_t value_end(std::size_t index) const {
    // A value on one line gives index + 1, which makes the range of further lines to erase empty.
    std::size_t end = index + 1;
    while (end < continued.size() && continued[end]) ++end;
    return end;
  }
};

// Optional white space, the key, optional white space and "=".
bool is_key_line(std::string_view line, std::string_view key) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (line.substr(i, key.size()) != key) return false;
  i += key.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // Requiring "=" right after the key rejects longer names: a search for "model" stops at the "_"
  // of "model_path = 1".
  return i < line.size() && line[i] == '=';
}

// The first key line of `key` inside the body [begin, end).
std::optional<std::size_t> find_key(const std::vector<std::string>& lines, const Layout& layout, std::size_t begin,
                                    std::size_t end, std::string_view key) {
  for (std::size_t i = begin; i < end; ++i) {
    if (!layout.continued[i] && is_key_line(lines[i], key)) return i;
  }
  return std::nullopt;
}

void append_section(std::vector<std::string>& lines, std::string_view section, const std::vector<Entry>& entries) {
  // Sets the new table off with a blank line, unless the file is empty or already ends in one. The
  // section name goes into the header unquoted, so callers pass only fixed names or a checked
  // backend word.
  if (!lines.empty() && !text::is_blank(lines.back())) lines.emplace_back();
  lines.push_back("[" + std::string(section) + "]");
  for (const Entry& entry : entries) lines.push_back(entry_line(entry));
}

// Sets one key in the body of a section that exists: its line (with the
// rest of a multi-line value) is replaced whole, or a new line goes directly
// before the next header.
void set_key(std::vector<std::string>& lines, std::string_view section, const Entry& entry) {
  // Built afresh on each call, because the previous key may have added or removed lines.
  const Layout layout(lines);
  // Dereferenced without a check: the section must exist, which merge_section and
  // merge_inference_model establish before calling.
  const auto [header, end] = *layout.section(section);
  const auto found = find_key(lines, layout, header + 1, end, entry.key);
  if (found) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*found + 1),
                lines.begin() + static_cast<std::ptrdiff_t>(layout.value_end(*found)));
    lines[*found] = entry_line(entry);
  } else {
    // The end of the body moves along with each insertion, so several new keys keep the order of
    // their entries.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), entry_line(entry));
  }
}

// An existing table is changed key by key, so its other keys and comment lines survive; a missing
// one is appended whole at the end of the file.
void merge_section(std::vector<std::string>& lines, std::string_view section, const std::vector<Entry>& entries) {
  if (!Layout(lines).section(section)) {
    append_section(lines, section, entries);
    return;
  }
  for (const Entry& entry : entries) set_key(lines, section, entry);
}

std::optional<fs::path> write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  return write_if_changed(path, finish(lines));
}

// ------------------------------------------------------------ fleet tables

bool is_fleet_table(const Header& header) { return header.name == "fleet" || header.name.starts_with("fleet."); }

std::vector<std::string> fleet_lines(const config::FleetConfig& fleet) {
  std::vector<std::string> out;
  // The header arrives with its brackets, because the models need the double ones of an array
  // table while the other tables use single ones.
  const auto table = [&](std::string header, const std::vector<Entry>& entries) {
    if (!out.empty()) out.emplace_back();
    out.push_back(std::move(header));
    for (const Entry& entry : entries) out.push_back(entry_line(entry));
  };
  table("[fleet]", {{"enabled", toml_bool(fleet.enabled)},
                    {"topology", toml_text(fleet.topology)},
                    {"max_loaded_instances", toml_integer(fleet.max_loaded_instances)},
                    {"memory_headroom_fraction", toml_real(fleet.memory_headroom_fraction)},
                    {"instance_ttl_seconds", toml_integer(fleet.instance_ttl_seconds)},
                    {"minimum_residency_seconds", toml_integer(fleet.minimum_residency_seconds)}});
  const config::FleetRoutingConfig& routing = fleet.routing;
  table("[fleet.routing]", {{"high_complexity", toml_text(routing.high_complexity)},
                            {"low_complexity", toml_text(routing.low_complexity)},
                            {"medium_complexity", toml_text(routing.medium_complexity)},
                            {"escalate_failed_fast_task", toml_bool(routing.escalate_failed_fast_task)}});
  const config::ReviewerRoutingConfig& reviewer = routing.reviewer;
  table("[fleet.routing.reviewer]", {{"enabled", toml_bool(reviewer.enabled)},
                                     {"high_complexity", toml_text(reviewer.high_complexity)},
                                     {"medium_complexity", toml_text(reviewer.medium_complexity)},
                                     {"low_complexity", toml_text(reviewer.low_complexity)},
                                     {"security_sensitive", toml_text(reviewer.security_sensitive)},
                                     {"escalate_after_retry", toml_bool(reviewer.escalate_after_retry)},
                                     {"security_keywords", toml_texts(reviewer.security_keywords)}});
  // Each [[fleet.models]] header starts a new array element, so a model's keys must follow its own
  // header directly, and the models keep their configured order.
  for (const config::FleetModelConfig& model : fleet.models) {
    std::vector<Entry> entries = {
        {"name", toml_text(model.name)},
        {"model", toml_text(model.model)},
        {"tier", toml_text(model.tier)},
        {"roles", toml_texts(model.roles)},
        {"instances", model.instances ? toml_integer(*model.instances) : toml_text("auto")},
    };
    // TOML has no null, so an unset limit is expressed by leaving its key out.
    if (model.context_length) entries.push_back({"context_length", toml_integer(*model.context_length)});
    if (model.parallel_limit) entries.push_back({"parallel_limit", toml_integer(*model.parallel_limit)});
    table("[[fleet.models]]", entries);
  }
  return out;
}

// ------------------------------------------------------------ agent file

std::string display_name(std::string_view backend) {
  // An unknown backend word is shown as it stands instead of failing; the merge of the agent file
  // does not check the word beforehand.
  const auto kind = config::parse_backend(backend);
  return std::string(kind ? config::traits(*kind).display_name : backend) + " (local)";
}

// The model id serves as both key and display name, so an id listed twice ends up as one entry.
Json model_catalogue(const std::vector<std::string>& models) {
  Json catalogue = Json::object();
  for (const std::string& model : models) {
    Json entry = Json::object();
    entry["name"] = model;
    catalogue[model] = std::move(entry);
  }
  return catalogue;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls `outside(i)` for every character outside double-quoted strings and
// copies the ones it keeps; string characters are always copied. `outside`
// returns how many characters it consumed (0 keeps the character).
template <typename Outside>
std::string copy_outside_strings(std::string_view text, Outside outside) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (const std::size_t skipped = outside(i)) {
      i += skipped;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ files

fs::path backup_root(const fs::path& path) {
  // A file directly inside the layout folder belongs to the project one level up; for any other
  // file its own folder counts as the root.
  const fs::path folder = path.parent_path();
  return folder.filename() == layout::FOLDER_NAME ? folder.parent_path() : folder;
}

fs::path backup(const fs::path& path) {
  // The name depends only on the file name, so "opencode.json" is always saved as
  // "opencode.json.korvane-backup" and a new backup replaces the previous one.
  const fs::path destination =
      layout::backups_folder(backup_root(path)) / (path.filename().string() + std::string(kBackupSuffix));
  // Checked before the first change on disk, so a refusal leaves both folders and the older backup
  // untouched.
  files::refuse_link_outside(backup_root(path), destination);
  std::error_code error;
  fs::create_directories(destination.parent_path(), error);
  if (error) fail(error, "create the folder", destination.parent_path());
  // Removed first so that a read-only older backup cannot block the copy.
  fs::remove(destination, error);
  if (error) fail(error, "replace", destination);
  fs::copy_file(path, destination, error);
  if (error) fail(error, "back up", path);
  // Carrying over the modification time is best effort: a failure here is ignored, since the copy
  // itself is already complete.
  const auto modified = fs::last_write_time(path, error);
  if (!error) fs::last_write_time(destination, modified, error);
  return destination;
}

// Returns the path of the backup. An empty result has two meanings: the text was already equal and
// nothing was written, or the file is new and there was nothing to save.
std::optional<fs::path> write_if_changed(const fs::path& path, std::string_view content) {
  const std::optional<std::string> existing = read_existing(path);
  // The existing text is compared with LF line ends, so a file that differs only in its CR
  // characters counts as unchanged and keeps them.
  if (existing && *existing == content) return std::nullopt;
  std::error_code error;
  std::optional<fs::path> saved;
  // Stays unknown for a new file, or when the old mode cannot be read; the last step then leaves
  // the mode alone.
  fs::perms permissions = fs::perms::unknown;
  // The new text replaces the file a link points to, not the link; only
  // korvane.toml may be a link that leads out of its project.
  if (path.filename() != "korvane.toml") files::refuse_link_outside(backup_root(path), path);
  fs::path target = path;
  if (fs::is_symlink(path, error)) {
    // Resolving needs the link's target to exist, so a dangling link fails here, before anything
    // is written.
    target = fs::canonical(path, error);
    if (error) fail(error, "resolve", path);
  }
  if (existing) {
    // The backup comes before the write and throws on failure, so existing text is not replaced
    // without a saved copy.
    saved = backup(path);
    const fs::file_status status = fs::status(target, error);
    if (!error) permissions = status.permissions() & fs::perms::mask;
  }
  const fs::path older = path.parent_path() / (path.filename().string() + std::string(kBackupSuffix));
  // Clears a backup lying beside the file itself, as opposed to the one kept in the backups
  // folder. Removing a file that does not exist is no error.
  fs::remove(older, error);
  if (error) fail(error, "remove", older);
  // A crash while writing leaves the old text or the new, never a torn file.
  files::atomic_write(target, content);
  // The write may leave the target with a different mode, so the one read earlier is put back.
  if (permissions != fs::perms::unknown) {
    fs::permissions(target, permissions, error);
    if (error) fail(error, "set the permissions of", target);
  }
  return saved;
}

// ------------------------------------------------------------ agent file

std::string strip_jsonc(std::string_view text) {
  const std::string uncommented = copy_outside_strings(text, [&](std::size_t i) -> std::size_t {
    if (text.substr(i, 2) == "//") {
      const std::size_t end = text.find_first_of("\r\n", i);
      // The line break itself is not consumed, which keeps the lines apart for the parser. A
      // comment on the last line runs to the end of the text.
      return (end == std::string_view::npos ? text.size() : end) - i;
    }
    if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      return (end == std::string_view::npos ? text.size() : end + 2) - i;
    }
    return 0;
  });
  const std::string_view s = uncommented;
  return copy_outside_strings(s, [&](std::size_t i) -> std::size_t {
    if (s[i] != ',') return 0;
    std::size_t next = i + 1;
    while (next < s.size() && is_space(s[next])) ++next;
    // Only the comma is dropped, and the white space after it stays. A comma with nothing but
    // white space up to the end of the text goes as well.
    return next == s.size() || s[next] == '}' || s[next] == ']' ? 1 : 0;
  });
}

Json read_json_config(const fs::path& path) {
  std::string bytes = files::read_text(path);
  if (!text::is_valid_utf8(bytes)) throw InvalidArgument(path.string() + " is not UTF-8 text.");
  Json value = json::parse(strip_jsonc(bytes));
  // The merge looks up and adds members by key, which needs an object at the top.
  if (!value.is_object()) throw InvalidArgument(path.string() + " must contain a JSON object");
  return value;
}

fs::path project_opencode_path(const fs::path& root) {
  std::error_code error;
  // When both files exist, opencode.json wins; when neither does, its name is also the one to
  // create.
  for (const char* name : {"opencode.json", "opencode.jsonc"}) {
    if (fs::exists(root / name, error)) return root / name;
  }
  return root / "opencode.json";
}

Json inference_provider(std::string_view model, std::string_view base_url, bool v2, std::string_view backend) {
  Json options = Json::object();
  // The suffix is appended as is, so base_url must come without "/v1" and without a trailing
  // slash.
  options["baseURL"] = std::string(base_url) + "/v1";
  // An unknown backend parses to an empty optional, which also differs from lmstudio and so
  // receives the fallback key.
  if (config::parse_backend(backend) != config::Backend::lmstudio) {
    options["apiKey"] = std::string(inference::FALLBACK_API_KEY);
  }
  Json entry = Json::object();
  // The two formats carry the same options under different keys: "package" and "settings" for v2,
  // "npm" and "options" otherwise.
  if (v2) {
    entry["name"] = display_name(backend);
    entry["package"] = "@opencode-ai/ai/providers/openai-compatible";
    entry["settings"] = std::move(options);
  } else {
    entry["npm"] = "@ai-sdk/openai-compatible";
    entry["name"] = display_name(backend);
    entry["options"] = std::move(options);
  }
  entry["models"] = model_catalogue({std::string(model)});
  return entry;
}

Json lmstudio_provider(std::string_view model, std::string_view base_url, bool v2) {
  return inference_provider(model, base_url, v2, "lmstudio");
}

AgentFileWrite merge_opencode_models_config(const fs::path& root, std::string_view executable,
                                            const std::vector<std::string>& models, std::string_view base_url,
                                            std::string_view backend) {
  // Checked before any folder is created, and needed because models.front() is read further down.
  if (models.empty()) throw InvalidArgument("at least one OpenCode model is required");
  std::error_code error;
  fs::create_directories(root, error);
  if (error) fail(error, "create the folder", root);
  const fs::path path = project_opencode_path(root);

  Json document;
  if (fs::exists(path, error)) {
    document = read_json_config(path);
  } else {
    document = Json::object();
    document["$schema"] = std::string(AGENT_CONFIG_SCHEMA);
  }
  const bool v2 = tools::executable_stem(executable) == "opencode2";
  const std::string key = v2 ? "providers" : "provider";
  if (!document.contains(key)) document[key] = Json::object();
  // A reference into the document, so every change below lands directly in the tree that is
  // written at the end.
  Json& providers = document[key];
  if (!providers.is_object()) throw InvalidArgument(path.string() + ": " + key + " must be an object");

  Json managed = inference_provider(models.front(), base_url, v2, backend);
  managed["models"] = model_catalogue(models);
  const std::string id(backend);
  auto existing = providers.find(id);
  if (existing != providers.end() && existing->is_object()) {
    // Model entries the user or an earlier merge added stay, in their order.
    if (const auto old_models = existing->find("models"); old_models != existing->end() && old_models->is_object()) {
      Json merged = *old_models;
      // A listed model replaces the entry of the same id whole: old entries a and b merged with b
      // and c give a, the new b, and c.
      for (const auto& item : managed["models"].items()) merged[item.key()] = item.value();
      managed["models"] = std::move(merged);
    }
    // Keys of the provider that are not managed here stay, while each managed key takes its new
    // value whole. A provider entry that is not an object is replaced entirely in the other
    // branch.
    for (const auto& item : managed.items()) (*existing)[item.key()] = item.value();
  } else {
    providers[id] = std::move(managed);
  }
  return {path, write_if_changed(path, json::document(document, false))};
}

AgentFileWrite merge_opencode_config(const fs::path& root, std::string_view executable, const std::string& model,
                                     std::string_view base_url, std::string_view backend) {
  return merge_opencode_models_config(root, executable, {model}, base_url, backend);
}

// ------------------------------------------------------------ korvane.toml

std::optional<fs::path> merge_korvane_config(const fs::path& path, const SetupKeys& keys) {
  // Validated before the file is read, as the word later becomes a table header.
  const config::Backend kind = require_backend(keys.backend);
  std::vector<std::string> lines = read_lines(path);
  merge_section(lines, "inference", {{"backend", toml_text(keys.backend)}});
  std::vector<Entry> backend = {{"base_url", toml_text(keys.base_url)}, {"model", toml_text(keys.model)}};
  // The key for the program differs: LM Studio's table uses "lms_executable", the other backends
  // use "executable".
  if (kind == config::Backend::lmstudio) {
    backend.push_back({"lms_executable", toml_text(keys.lms_executable)});
  } else {
    backend.push_back({"executable", toml_text(keys.backend_executable)});
  }
  merge_section(lines, keys.backend, backend);
  merge_section(lines, "worker",
                {{"provider", toml_text("opencode")},
                 {"executable", toml_text(keys.opencode_executable)},
                 {"max_agents", toml_integer(keys.max_agents)},
                 {"default_scheduler", toml_text(keys.scheduler)}});
  merge_section(lines, "controller", {{"enabled", toml_bool(true)}});
  return write_lines(path, lines);
}

std::optional<fs::path> merge_inference_selection(const fs::path& path, std::string_view backend) {
  require_backend(backend);
  std::vector<std::string> lines = read_lines(path);
  merge_section(lines, "inference", {{"backend", toml_text(backend)}});
  return write_lines(path, lines);
}

std::optional<fs::path> merge_inference_model(const fs::path& path, std::string_view backend,
                                              const std::optional<std::string>& model) {
  require_backend(backend);
  std::vector<std::string> lines = read_lines(path);
  // Serves the lookups below only while the lines are unchanged; set_key builds its own.
  const Layout layout(lines);
  const auto section = layout.section(backend);
  if (!section) {
    // Removing a model from a table that does not exist needs no write, so the file is not created
    // or touched.
    if (!model) return std::nullopt;
    append_section(lines, backend, {{"model", toml_text(*model)}});
  } else if (model) {
    set_key(lines, backend, {"model", toml_text(*model)});
  } else if (const auto found = find_key(lines, layout, section->first + 1, section->second, "model")) {
    // Without a model the key is removed together with all lines its value spans, and the table's
    // other keys stay.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*found),
                lines.begin() + static_cast<std::ptrdiff_t>(layout.value_end(*found)));
  }
  return write_lines(path, lines);
}

std::optional<fs::path> merge_approved_commands(const fs::path& path, const std::vector<std::string>& commands) {
  const std::string text = read_existing(path).value_or(std::string());
  std::vector<std::string> existing;
  if (!text.empty()) {
    // A broken file has no approvals to keep; its other lines stay as they are.
    std::optional<Json> document;
    try {
      document = config::parse_toml(text, path.string());
    } catch (const InvalidArgument&) {
    }
    // Each step yields null when the one before it did, so a table missing at any level means
    // there are no approvals yet.
    const Json* worker = document ? json::get_object(*document, "worker") : nullptr;
    const Json* security = worker ? json::get_object(*worker, "command_security") : nullptr;
    if (const Json* approved = security ? json::get_array(*security, "approved_commands") : nullptr) {
      for (const Json& entry : *approved) {
        if (entry.is_string()) existing.push_back(entry.get<std::string>());
      }
    }
  }
  std::vector<std::string> merged;
  // Keeps the first occurrence and its position, so old approvals stay in front and new ones
  // follow in the order given.
  const auto add = [&](const std::string& command) {
    if (std::find(merged.begin(), merged.end(), command) == merged.end()) merged.push_back(command);
  };
  // Existing entries are taken over verbatim; only the new commands are normalised before they are
  // compared.
  for (const std::string& command : existing) add(command);
  for (const std::string& command : commands) {
    const std::string normalized = text::collapse_whitespace(command);
    if (normalized.empty()) continue;
    // The loader refuses such a list, so writing it would break the file.
    if (normalized == "*" || normalized == "**") {
      throw ValidationError("approved_commands cannot approve every command");
    }
    add(normalized);
  }
  // With a and b approved, adding b changes nothing and nothing is written. An existing list of a
  // and a shrinks to a single a, differs, and is therefore saved.
  if (merged == existing) return std::nullopt;
  std::vector<std::string> lines = split_lines(text);
  merge_section(lines, "worker.command_security", {{"approved_commands", toml_texts(merged)}});
  return write_lines(path, lines);
}

std::optional<fs::path> merge_fleet_config(const fs::path& path, const config::FleetConfig& fleet) {
  const std::vector<std::string> lines = read_lines(path);
  const Layout layout(lines);
  std::vector<std::string> kept;
  bool skipping = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The flag holds from one header to the next, so a fleet table goes with its whole body,
    // comments included. A continued line has no header, so a "[" inside a multi-line array does
    // not end the skipping.
    if (layout.headers[i]) skipping = is_fleet_table(*layout.headers[i]);
    if (!skipping) kept.push_back(lines[i]);
  }
  while (!kept.empty() && text::is_blank(kept.back())) kept.pop_back();
  // Trailing blank lines were trimmed first, so exactly one separates the kept text from the fleet
  // tables. These move to the end of the file, and a second run with the same settings gives the
  // same text and writes nothing.
  if (!kept.empty()) kept.emplace_back();
  for (std::string& line : fleet_lines(fleet)) kept.push_back(std::move(line));
  return write_lines(path, kept);
}

}  // namespace korvane::config_files
