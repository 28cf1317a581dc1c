#include "core/downloads/huggingface.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/downloads/client.hpp"
#include "core/downloads/digest_pipe.hpp"
#include "core/lmstudio/model_folders.hpp"
#include "core/support/durable.hpp"
#include "core/support/files.hpp"
#include "core/support/http.hpp"
#include "core/support/json.hpp"
#include "core/support/sha256.hpp"
#include "core/support/text.hpp"

namespace korvane::downloads {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPublicHub = "https://huggingface.co";
constexpr std::size_t kHashBlock = std::size_t{1} << 20;
constexpr auto kReportPause = std::chrono::milliseconds(20);

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) return std::string(value);
  return std::nullopt;
}

std::string trimmed_endpoint(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

// Each segment of a listed path percent-encoded, so that no character of a
// file name ("?", "#", a blank) changes what the request asks for.
std::string encoded_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The size of a regular file (links not followed), or nullopt.
std::optional<std::int64_t> regular_file_size(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

bool exists_without_following(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

[[noreturn]] void fail_write(const std::string& name, int error_number) {
  throw DownloadError("Could not write " + name + ": " + std::strerror(error_number) + ".");
}

// One ".part" file being written (on the transfer's thread). Closed on
// every path out.
class PartFile {
 public:
  PartFile(fs::path path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}
  ~PartFile() { close(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Opens the file to continue after its `length` bytes, or empty.
  void open(bool append, std::int64_t length) {
    if (!append) {
      start_over();
      return;
    }
    open_with(O_WRONLY | O_CREAT | O_APPEND);
    size_ = length;
  }
  void start_over() {
    if (fd_ < 0) {
      open_with(O_WRONLY | O_CREAT | O_TRUNC);
    } else if (::ftruncate(fd_, 0) != 0) {
      fail_write(name_, errno);
    }
    size_ = 0;
  }

  void write(std::string_view bytes) {
    size_ += static_cast<std::int64_t>(bytes.size());
    if (const int error = durable::write_all(fd_, bytes)) fail_write(name_, error);
  }

  std::int64_t size() const { return size_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void open_with(int flags) {
    // Never through a link: a ".part" name must not lead the bytes elsewhere.
    fd_ = ::open(path_.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) fail_write(name_, errno);
  }

  fs::path path_;
  std::string name_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// The digest of the first `length` bytes already in a ".part", taken on the
// thread pool as it can take a while for a large file.
Task<Sha256> digest_of_prefix(const fs::path& path, std::int64_t length, const std::string& name) {
  Sha256 digest;
  co_await async::offload([&](const std::atomic<bool>& cancelled) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail_write(name, errno);
    std::string block(kHashBlock, '\0');
    std::int64_t left = length;
    int error_number = 0;
    while (left > 0 && !cancelled.load()) {
      const ssize_t n = ::read(fd, block.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, kHashBlock)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_number = n < 0 ? errno : EIO;
        break;
      }
      digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
      left -= n;
    }
    ::close(fd);
    if (error_number) fail_write(name, error_number);
  });
  co_return digest;
}

// Carries a file's byte count from the transfer's thread to the progress
// callback on the loop: at most one report waits on the loop at a time, a
// new one only after a short pause (each one wakes the loop, and the window
// shows four a second at most), and none is made once the download has let
// go of it.
class ProgressRelay : public std::enable_shared_from_this<ProgressRelay> {
 public:
  ProgressRelay(async::Executor executor, const ProgressCallback& callback, std::string detail,
                std::optional<std::int64_t> total, std::int64_t completed)
      : executor_(std::move(executor)), callback_(callback), detail_(std::move(detail)), total_(total),
        completed_(completed) {}

  // From the transfer's thread.
  void set(std::int64_t completed) { completed_ = completed; }
  void add(std::int64_t bytes) {
    completed_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_post_ < kReportPause) return;
    if (posted_.exchange(true)) return;
    last_post_ = now;
    asio::post(executor_, [self = shared_from_this()] {
      self->posted_ = false;
      if (!self->released_) self->report();
    });
  }

  // On the loop.
  std::int64_t completed() const { return completed_; }
  void report() const {
    if (callback_) callback_(DownloadProgress{detail_, completed_, total_});
  }
  void release() { released_ = true; }

 private:
  async::Executor executor_;
  const ProgressCallback& callback_;
  std::string detail_;
  std::optional<std::int64_t> total_;
  std::atomic<std::int64_t> completed_;
  std::atomic<bool> posted_{false};
  std::chrono::steady_clock::time_point last_post_{};  // the transfer's thread only
  bool released_ = false;
};

// The file the listing names, refused when its folder, with every link
// resolved, is not the repository's folder or below it.
fs::path target_inside(const fs::path& repository, const RepositoryFile& file, const std::string& repo_id) {
  const fs::path target = repository / fs::path(file.path);
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(target.parent_path(), error);
  if (error || !files::is_within(folder, repository)) {
    throw DownloadError(file.path + " in the listing of " + repo_id +
                        " would be written outside the repository's folder, so the download was refused.");
  }
  fs::create_directories(folder, error);
  if (error) fail_write(file.path, error.value());
  return folder / target.filename();
}

// Whether a finished ".part" is the file the listing describes.
void check_against_listing(PartFile& part, std::optional<DigestPipe>& digest, const RepositoryFile& file,
                           const std::string& name) {
  if (file.size > 0 && part.size() != file.size) {
    throw DownloadError(name + " arrived with " + std::to_string(part.size()) + " bytes instead of the listed " +
                        std::to_string(file.size) + ", so it was discarded.");
  }
  if (digest && digest->hex_digest() != file.sha256) {
    throw DownloadError(name + " does not match the SHA-256 digest in the repository's listing, so it was discarded.");
  }
}

// A 416 answer to "bytes=<offset>-" means the ".part" already holds every
// byte when the file is that long: by the listing, or by the answer's
// "Content-Range: bytes */<length>".
bool holds_whole_file(const http::Response& head, const RepositoryFile& file, std::int64_t offset) {
  if (file.size > 0) return offset == file.size;
  const auto range = head.header("content-range");
  if (!range || !range->starts_with("bytes */")) return false;
  std::int64_t length = -1;
  const std::string digits = range->substr(8);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  return error == std::errc() && end == digits.data() + digits.size() && length == offset;
}

struct Fetch {
  http::Client& client;
  std::string url;
  const RepositoryFile& file;
  std::optional<std::int64_t> total;
  const ProgressCallback& on_progress;
};

// One file: resumed from its ".part" when there is one, checked, and only
// then given its final name. Returns the new count of bytes done.
//
// The body is written on the transfer's own thread as it arrives (as a
// command-line downloader would), the digest is taken beside it on another,
// and progress reaches the loop through the relay.
Task<std::int64_t> download_file(Fetch fetch, const fs::path& target, std::int64_t done) {
  using namespace asio::experimental::awaitable_operators;
  const RepositoryFile& file = fetch.file;
  const std::string name = last_segment(file.path);
  if (exists_without_following(target)) co_return done;

  const fs::path part_path = target.string() + ".part";
  std::int64_t offset = regular_file_size(part_path).value_or(0);
  // A ".part" longer than the listed file cannot be the start of it.
  if (file.size > 0 && offset > file.size) offset = 0;

  PartFile part(part_path, name);
  std::optional<DigestPipe> digest;
  if (file.sha256 && offset > 0) {
    Sha256 before = co_await digest_of_prefix(part_path, offset, name);
    digest.emplace(std::move(before));
  } else if (file.sha256) {
    digest.emplace();
  }

  http::Request request;
  request.url = fetch.url;
  request.follow_redirects = true;
  if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

  const auto relay = std::make_shared<ProgressRelay>(co_await asio::this_coro::executor, fetch.on_progress,
                                                     "Downloading " + name, fetch.total, done + offset);
  struct Release {
    ProgressRelay& relay;
    ~Release() { relay.release(); }
  } release{*relay};

  // Set on the transfer's thread, read here once the transfer has ended.
  int refused = 0;
  bool already_whole = false;
  http::BodySink sink;
  sink.on_head = [&](const http::Response& head) {
    if (offset > 0 && head.status == 416 && holds_whole_file(head, file, offset)) {
      already_whole = true;
      part.open(true, offset);
    } else if (head.status >= 400) {
      refused = head.status;
    } else if (offset > 0 && head.status == 200) {
      // The server ignored the range and sends the whole file again.
      part.start_over();
      if (digest) digest->restart();
      relay->set(done);
    } else {
      part.open(offset > 0, offset);
    }
  };
  sink.on_chunk = [&](std::string_view chunk) {
    if (refused || already_whole) return;  // an error page, not the file
    part.write(chunk);
    if (digest) digest->push(chunk);
    relay->add(static_cast<std::int64_t>(chunk.size()));
  };
  const std::string failure = "Could not download " + name + ": ";
  const auto transfer = [&]() -> Task<void> {
    // However the transfer ends, the digest gets no more bytes.
    struct Close {
      std::optional<DigestPipe>& digest;
      ~Close() {
        if (digest) digest->close();
      }
    } close{digest};
    co_await transport_failures_as(failure, fetch.client.receive(request, std::move(sink)));
  };
  if (digest) {
    co_await (transfer() && digest->run());
  } else {
    co_await transfer();
  }
  if (refused) throw DownloadError("Could not download " + name + " (" + std::to_string(refused) + ").");
  relay->report();

  try {
    check_against_listing(part, digest, file, name);
  } catch (const DownloadError&) {
    // Resuming from bytes that are known to be wrong would fail the same
    // way on every later attempt.
    part.close();
    std::error_code ignored;
    fs::remove(part_path, ignored);
    throw;
  }
  part.close();
  std::error_code error;
  fs::rename(part_path, target, error);
  if (error) fail_write(name, error.value());
  co_return relay->completed();
}

std::pair<std::string, std::string> owner_and_name(const std::string& repo_id) {
  const auto slash = repo_id.find('/');
  return {repo_id.substr(0, slash), repo_id.substr(slash + 1)};
}

}  // namespace

std::string huggingface_endpoint() {
  return trimmed_endpoint(variable("KORVANE_HUGGINGFACE_ENDPOINT").value_or(kPublicHub));
}

fs::path lmstudio_models_root() { return lmstudio::model_folders().download_root(); }

Task<std::vector<RepositoryFile>> repository_files(std::string repo_id, http::Client& client, std::string endpoint) {
  http::Request request;
  request.url = trimmed_endpoint(endpoint) + "/api/models/" + repo_id + "/tree/main?recursive=1";
  request.follow_redirects = true;
  const http::Response response = co_await transport_failures_as("Could not reach Hugging Face: ", client.send(request));
  if (response.status == 404) throw DownloadError(repo_id + " was not found on Hugging Face.");
  if (response.status >= 400) {
    throw DownloadError("Hugging Face refused to list " + repo_id + " (" + std::to_string(response.status) + ").");
  }
  const auto document = json::try_parse(response.body);
  if (!document) throw DownloadError("Hugging Face sent an unreadable file list for " + repo_id + ".");
  co_return parse_listing(*document);
}

Task<fs::path> download_repository(std::string repo_id, fs::path destination_root, std::optional<std::string> quantization,
                                   ProgressCallback on_progress, http::Client* client, std::string endpoint) {
  const auto report = [&](DownloadProgress progress) {
    if (on_progress) on_progress(progress);
  };
  // Named pieces rather than a structured binding: g++ 12 destroys those
  // twice in a coroutine frame.
  const std::pair<std::string, std::string> parts = owner_and_name(repo_id);
  const fs::path destination = files::expand_user(destination_root.string()) / parts.first / parts.second;
  report({"Reading " + repo_id + "\u2026", 0, std::nullopt});

  ClientLease lease(client);
  const std::vector<RepositoryFile> listed_files = co_await repository_files(repo_id, lease.get(), endpoint);
  const std::vector<RepositoryFile> selected = select_files(listed_files, quantization);

  std::int64_t listed = 0;
  for (const auto& file : selected) listed += file.size;
  const std::optional<std::int64_t> total = listed > 0 ? std::make_optional(listed) : std::nullopt;

  std::error_code error;
  fs::create_directories(destination, error);
  if (error) fail_write(repo_id, error.value());
  const fs::path repository = fs::canonical(destination, error);
  if (error) fail_write(repo_id, error.value());

  // Every target is checked before anything is fetched, so a listing that
  // points outside fails the download before it writes a byte.
  std::vector<fs::path> targets;
  std::int64_t done = 0;
  for (const auto& file : selected) {
    targets.push_back(target_inside(repository, file, repo_id));
    done += regular_file_size(targets.back()).value_or(0);
  }
  report({"Downloading " + std::to_string(selected.size()) + (selected.size() == 1 ? " file" : " files") + " (" +
              human_bytes(total) + ")",
          done, total});

  const std::string base = trimmed_endpoint(endpoint) + "/" + repo_id + "/resolve/main/";
  for (std::size_t i = 0; i < selected.size(); ++i) {
    Fetch fetch{lease.get(), base + encoded_path(selected[i].path), selected[i], total, on_progress};
    done = co_await download_file(std::move(fetch), targets[i], done);
  }
  report({"Download complete", done, total});
  co_return destination;
}

}  // namespace korvane::downloads
