#pragma once
// File helpers. Whole-file rewrites go through a temporary sibling that then
// atomically replaces the target, so a crash leaves the old or the new text,
// never a torn file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::files {

namespace fs = std::filesystem;

// Writes `content` to a temporary sibling, flushes it to disk and renames it
// over `target`. Creates the parent folder when missing. On failure the
// target is unchanged and the temporary file is removed. `temporary_name`
// names the sibling (a random name by default).
void atomic_write(const fs::path& target, std::string_view content, const std::string& temporary_name = {});

// Appends `line` (which must end with its line end). A writer killed in the
// middle of a long line can leave a torn tail without a line end; the next
// append cuts it away first, so every line that ends is whole. An empty
// `line` only creates the file.
void append_line(const fs::path& target, std::string_view line);

// Removes the file at `path` when there is one; true when it was there. A
// file that is there and cannot be removed is an error of its kind
// (throw_for_errno), never passed over.
bool remove_file(const fs::path& path);

// Writes a file in place (no atomic replace), creating folders as needed.
void write_text(const fs::path& target, std::string_view content);

// The whole file as bytes; fails with NotFoundError, PermissionError or
// CoreError in a sentence naming the path.
std::string read_text(const fs::path& path);
// The whole file, or nullopt when it is not a readable regular file.
std::optional<std::string> read_text_if_exists(const fs::path& path);

// The last `limit` bytes of a file decoded as UTF-8 with invalid bytes
// replaced; empty when the path is not a file.
std::string tail_text(const fs::path& path, std::size_t limit);

// Creates `folder` itself, which must be new (its parents are created when
// missing): a CoreError "A <what> already exists at <folder>." when it is
// there, so two writers never share one folder.
void create_new_folder(const fs::path& folder, std::string_view what);

// True when `path` is `folder` or lies below it, compared component by
// component; both must already be resolved (absolute, links followed).
bool is_within(const fs::path& path, const fs::path& folder);

// Expands a leading "~" to the home folder.
fs::path expand_user(std::string_view path);
// `value` with a leading "~" expanded, made absolute against the working
// folder, and with links and ".." resolved as far as the path exists (the
// absolute path as it is when that cannot be examined).
fs::path safe_path(const fs::path& value);
std::string home_directory();

// Maps an operating-system error about `path` to the core's error kinds.
[[noreturn]] void throw_for_errno(int error_number, const std::string& action, const fs::path& path);

// A temporary folder removed with everything in it when the object dies.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(std::string_view prefix = "korvane-");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace korvane::files
