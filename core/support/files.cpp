#include "core/support/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/support/durable.hpp"
#include "core/support/errors.hpp"
#include "core/support/links.hpp"
#include "core/support/text.hpp"

namespace korvane::files {
namespace {

// Owns one descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void write_all(int fd, std::string_view content, const fs::path& path) {
  if (const int error = durable::write_all(fd, content)) throw_for_errno(error, "write", path);
}

bool lies_within(const fs::path& path, const fs::path& boundary) {
  auto p = path.begin();
  for (auto b = boundary.begin(); b != boundary.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Run state, journals and backups live under ".korvane" in a project: none of
// them may end up elsewhere because a link there says so.
void refuse_project_link(const fs::path& target) {
  fs::path boundary;
  for (const fs::path& part : target) {
    if (part == ".korvane") return refuse_link_outside(boundary, target);
    boundary /= part;
  }
}

// Checks where the target leads, then creates its folder.
void make_parent(const fs::path& target) {
  refuse_project_link(target);
  const fs::path parent = target.parent_path();
  if (parent.empty()) return;
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) throw_for_errno(error.value(), "create the folder", parent);
}

}  // namespace

fs::path resolved_location(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  std::vector<fs::path> pending(absolute.begin(), absolute.end());
  std::reverse(pending.begin(), pending.end());
  fs::path resolved = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == "." || part == absolute.root_path() || part == "/") continue;
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    const fs::path candidate = resolved / part;
    if (!fs::is_symlink(fs::symlink_status(candidate, error)) || ++links > 40) {
      resolved = candidate;
      continue;
    }
    const fs::path target = fs::read_symlink(candidate, error);
    if (target.is_absolute()) resolved = target.root_path();
    std::vector<fs::path> parts(target.begin(), target.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
  }
  return resolved.lexically_normal();
}

void refuse_link_outside(const fs::path& boundary, const fs::path& target) {
  const fs::path base = resolved_location(boundary);
  if (lies_within(resolved_location(target), base)) return;
  throw PermissionError("Korvane does not write " + target.string() +
                        ": a link on its way leads outside the project folder " + boundary.string() + ".");
}

void throw_for_errno(int error_number, const std::string& action, const fs::path& path) {
  const std::string message =
      "Could not " + action + " " + path.string() + ": " + std::strerror(error_number) + ".";
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      throw NotFoundError(message);
    case EACCES:
    case EPERM:
    case EROFS:
      throw PermissionError(message);
    default:
      throw CoreError(message);
  }
}

void atomic_write(const fs::path& target, std::string_view content, const std::string& temporary_name) {
  make_parent(target);
  const fs::path temporary =
      target.parent_path() / (temporary_name.empty() ? "." + target.filename().string() + ".tmp-" + text::random_hex(8)
                                                     : temporary_name);
  {
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw_for_errno(errno, "write", target);
    try {
      write_all(fd.get(), content, target);
      if (const int error = durable::sync(fd.get())) throw_for_errno(error, "write", target);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw_for_errno(error, "replace", target);
  }
  // Make the rename itself durable.
  Descriptor folder(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
}

namespace {

// Where the file's last whole line ends: its size when it is empty or ends
// with a line end, else just past the last line end before the torn tail.
off_t end_of_whole_lines(int fd, off_t size, const fs::path& path) {
  char last = 0;
  if (size == 0) return 0;
  if (::pread(fd, &last, 1, size - 1) == 1 && last == '\n') return size;
  char buffer[65536];
  off_t end = size;
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buffer));
    const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(end - start), start);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_for_errno(errno, "read", path);
    if (n == 0) break;
    for (ssize_t i = n - 1; i >= 0; --i) {
      if (buffer[i] == '\n') return start + i + 1;
    }
    end = start;
  }
  return 0;
}

}  // namespace

void append_line(const fs::path& target, std::string_view line) {
  make_parent(target);
  Descriptor fd(::open(target.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw_for_errno(errno, "append to", target);
  if (line.empty()) return;
  // A write that spans pages can be cut short when its writer is killed;
  // the torn tail is dropped so the new line starts a line of its own.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_for_errno(errno, "inspect", target);
  const off_t whole = end_of_whole_lines(fd.get(), info.st_size, target);
  if (whole != info.st_size && ::ftruncate(fd.get(), whole) != 0) throw_for_errno(errno, "repair", target);
  write_all(fd.get(), line, target);
}

bool remove_file(const fs::path& path) {
  std::error_code error;
  const bool removed = fs::remove(path, error);
  if (error) throw_for_errno(error.value(), "remove", path);
  return removed;
}

void write_text(const fs::path& target, std::string_view content) {
  make_parent(target);
  Descriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw_for_errno(errno, "write", target);
  write_all(fd.get(), content, target);
}

std::string read_text(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_for_errno(errno, "read", path);
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_for_errno(errno, "read", path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void create_new_folder(const fs::path& folder, std::string_view what) {
  std::error_code error;
  fs::create_directories(folder.parent_path(), error);
  if (error) throw_for_errno(error.value(), "create the folder", folder.parent_path());
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno == EEXIST) throw CoreError("A " + std::string(what) + " already exists at " + folder.string() + ".");
    throw_for_errno(errno, "create the " + std::string(what), folder);
  }
}

std::optional<std::string> read_text_if_exists(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  try {
    return read_text(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string tail_text(const fs::path& path, std::size_t limit) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return {};
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return {};
  const off_t start = size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0;
  std::string out(static_cast<std::size_t>(size - start), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done, start + static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return text::repair_utf8(out);
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator shows up as an empty last component.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

fs::path expand_user(std::string_view path) {
  if (path == "~") return home_directory();
  if (path.starts_with("~/")) return fs::path(home_directory()) / std::string(path.substr(2));
  return fs::path(std::string(path));
}

fs::path safe_path(const fs::path& value) {
  std::error_code error;
  const fs::path absolute = fs::absolute(expand_user(value.string()), error);
  const fs::path resolved = fs::weakly_canonical(absolute, error);
  return error ? absolute : resolved;
}

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw_for_errno(errno, "create a temporary folder in", base);
  path_ = pattern;
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace korvane::files
