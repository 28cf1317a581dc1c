#include "tests/fakes/hub.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace korvane::fakes {
namespace {

using nlohmann::json;

// Not a power of two, so no two files' blocks line up by accident.
constexpr std::size_t kPatternBytes = 1'048'573;

const std::string& pattern() {
  static const std::string bytes = [] {
    std::string out(kPatternBytes, '\0');
    std::mt19937 engine(20240611);
    for (char& c : out) c = static_cast<char>(engine() & 0xFF);
    return out;
  }();
  return bytes;
}

struct StoredFile {
  HubFile file;
  HubBehaviour behaviour;
  std::string sha256;
  bool cut_used = false;
};

struct Repository {
  std::vector<std::string> order;
  std::map<std::string, StoredFile> files;
  std::optional<json> listing;
};

// Bytes [offset, offset + length) of a file as listed (or, corrupted, with
// its middle byte flipped).
void fill(const HubFile& file, bool corrupt, std::int64_t offset, std::string& out, std::size_t length) {
  out.resize(length);
  const std::string& bytes = pattern();
  std::size_t at = static_cast<std::size_t>((static_cast<std::uint64_t>(offset) + file.seed * 7919ull) % kPatternBytes);
  for (std::size_t done = 0; done < length;) {
    const std::size_t piece = std::min(length - done, kPatternBytes - at);
    std::memcpy(out.data() + done, bytes.data() + at, piece);
    done += piece;
    at = 0;
  }
  const std::int64_t middle = file.size / 2;
  if (corrupt && middle >= offset && middle < offset + static_cast<std::int64_t>(length)) {
    out[static_cast<std::size_t>(middle - offset)] ^= static_cast<char>(0xFF);
  }
}

std::string hex(const unsigned char* digest, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string digest_of(const HubFile& file) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::string block;
  for (std::int64_t offset = 0; offset < file.size; offset += 1 << 22) {
    const auto length = static_cast<std::size_t>(std::min<std::int64_t>(1 << 22, file.size - offset));
    fill(file, false, offset, block, length);
    EVP_DigestUpdate(context, block.data(), block.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return hex(digest, length);
}

// "bytes=<start>-" -> start; anything else: nullopt.
std::optional<std::int64_t> range_start(const std::string& header) {
  if (!header.starts_with("bytes=") || !header.ends_with("-")) return std::nullopt;
  const std::string digits = header.substr(6, header.size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(digits);
}

}  // namespace

struct FakeHub::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Repository> repositories;
  std::vector<HubRequest> log;

  std::size_t record(const httplib::Request& request, int status) {
    std::lock_guard lock(mutex);
    HubRequest entry;
    entry.seq = log.size() + 1;
    entry.method = request.method;
    entry.path = request.path;
    entry.range = request.get_header_value("Range");
    entry.status = status;
    log.push_back(entry);
    changed.notify_all();
    return log.size() - 1;
  }

  template <class F>
  void update(std::size_t index, F change) {
    std::lock_guard lock(mutex);
    change(log[index]);
    changed.notify_all();
  }

  void listing(const httplib::Request& request, httplib::Response& response) {
    const std::string repo_id = request.matches[1].str() + "/" + request.matches[2].str();
    std::unique_lock lock(mutex);
    const auto found = repositories.find(repo_id);
    if (found == repositories.end()) {
      lock.unlock();
      record(request, 404);
      response.status = 404;
      response.set_content(R"({"error":"Repository not found"})", "application/json");
      return;
    }
    const Repository& repository = found->second;
    json body = json::array();
    if (repository.listing) {
      body = *repository.listing;
    } else {
      for (const std::string& path : repository.order) {
        const StoredFile& stored = repository.files.at(path);
        json entry{{"type", "file"}, {"oid", stored.sha256.substr(0, 40)}, {"size", stored.file.size}, {"path", path}};
        if (stored.file.lfs) entry["lfs"] = {{"oid", stored.sha256}, {"size", stored.file.size}, {"pointerSize", 134}};
        body.push_back(entry);
      }
    }
    lock.unlock();
    record(request, 200);
    response.set_content(body.dump(), "application/json");
  }

  void resolve(const httplib::Request& request, httplib::Response& response, bool from_cdn) {
    const std::string repo_id = request.matches[1].str() + "/" + request.matches[2].str();
    const std::string path = request.matches[3].str();
    std::unique_lock lock(mutex);
    const auto repository = repositories.find(repo_id);
    if (repository == repositories.end() || !repository->second.files.count(path)) {
      lock.unlock();
      record(request, 404);
      response.status = 404;
      response.set_content("Entry not found", "text/plain");
      return;
    }
    StoredFile& stored = repository->second.files.at(path);
    const HubFile file = stored.file;
    const HubBehaviour behaviour = stored.behaviour;
    if (!from_cdn && file.lfs) {
      lock.unlock();
      record(request, 302);
      response.status = 302;
      response.set_header("Location", "/cdn/" + repo_id + "/" + path);
      return;
    }
    const bool cut = behaviour.cut_after && !stored.cut_used;
    if (cut) stored.cut_used = true;
    lock.unlock();

    // The range is answered here, not by the server library, so that the
    // hub can also ignore it or refuse it as a real server may.
    const_cast<httplib::Request&>(request).ranges.clear();
    if (behaviour.status) {
      record(request, behaviour.status);
      response.status = behaviour.status;
      response.set_content("scripted failure", "text/plain");
      return;
    }
    std::int64_t start = 0;
    int status = 200;
    if (const auto asked = range_start(request.get_header_value("Range")); asked && !behaviour.ignore_range) {
      if (*asked >= file.size) {
        record(request, 416);
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(file.size));
        response.set_content("Requested Range Not Satisfiable", "text/plain");
        return;
      }
      start = *asked;
      status = 206;
      response.set_header("Content-Range",
                          "bytes " + std::to_string(start) + "-" + std::to_string(file.size - 1) + "/" +
                              std::to_string(file.size));
    }
    const std::size_t index = record(request, status);
    response.status = status;
    response.set_header("Accept-Ranges", "bytes");
    const auto length = static_cast<std::size_t>(file.size - start);
    const std::optional<std::int64_t> cut_after = cut ? behaviour.cut_after : std::nullopt;
    response.set_content_provider(
        length, "application/octet-stream",
        [this, index, file, behaviour, start, length, cut_after, block = std::string()](
            std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
          auto piece = static_cast<std::size_t>(behaviour.chunk_bytes);
          const auto sent = static_cast<std::int64_t>(offset);
          if (cut_after && sent >= *cut_after) return false;  // the connection drops
          if (behaviour.stall_after && sent >= *behaviour.stall_after) {
            while (!stopping && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!stopping) update(index, [](HubRequest& entry) { entry.client_closed = true; });
            return false;
          }
          bool trickling = behaviour.trickle_after && sent >= *behaviour.trickle_after;
          if (trickling) piece = 1024;
          if (cut_after) piece = std::min<std::size_t>(piece, static_cast<std::size_t>(*cut_after - sent));
          piece = std::min(piece, length - offset);
          if (trickling || behaviour.chunk_delay.count() > 0) {
            std::this_thread::sleep_for(trickling ? std::chrono::milliseconds(10) : behaviour.chunk_delay);
          }
          if (stopping) return false;
          fill(file, behaviour.corrupt, start + sent, block, piece);
          if (!sink.write(block.data(), block.size())) {
            update(index, [](HubRequest& entry) { entry.client_closed = true; });
            return false;
          }
          update(index, [&](HubRequest& entry) {
            entry.bytes_sent = sent + static_cast<std::int64_t>(piece);
            entry.complete = offset + piece == length;
          });
          return true;
        });
  }
};

FakeHub::FakeHub() : impl_(std::make_unique<Impl>()) {
  Impl& hub = *impl_;
  hub.server.set_tcp_nodelay(true);
  hub.server.Get(R"(/api/models/([^/]+)/([^/]+)/tree/main)",
                 [&hub](const httplib::Request& request, httplib::Response& response) {
                   hub.listing(request, response);
                 });
  hub.server.Get(R"(/([^/]+)/([^/]+)/resolve/main/(.+))",
                 [&hub](const httplib::Request& request, httplib::Response& response) {
                   hub.resolve(request, response, false);
                 });
  hub.server.Get(R"(/cdn/([^/]+)/([^/]+)/(.+))", [&hub](const httplib::Request& request, httplib::Response& response) {
    hub.resolve(request, response, true);
  });
  hub.port = hub.server.bind_to_any_port("127.0.0.1");
  hub.thread = std::thread([&hub] { hub.server.listen_after_bind(); });
  while (!hub.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHub::~FakeHub() {
  impl_->stopping = true;
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeHub::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeHub::add_repository(const std::string& repo_id, const std::vector<HubFile>& files) {
  Repository repository;
  for (const HubFile& file : files) {
    repository.order.push_back(file.path);
    repository.files[file.path] = StoredFile{file, HubBehaviour{}, digest_of(file)};
  }
  std::lock_guard lock(impl_->mutex);
  impl_->repositories[repo_id] = std::move(repository);
}

void FakeHub::set_listing(const std::string& repo_id, const nlohmann::json& listing) {
  std::lock_guard lock(impl_->mutex);
  impl_->repositories[repo_id].listing = listing;
}

void FakeHub::set_behaviour(const std::string& repo_id, const std::string& path, const HubBehaviour& behaviour) {
  std::lock_guard lock(impl_->mutex);
  StoredFile& stored = impl_->repositories.at(repo_id).files.at(path);
  stored.behaviour = behaviour;
  stored.cut_used = false;
}

std::string FakeHub::content(const std::string& repo_id, const std::string& path, std::int64_t offset,
                             std::optional<std::int64_t> length) const {
  HubFile file;
  {
    std::lock_guard lock(impl_->mutex);
    file = impl_->repositories.at(repo_id).files.at(path).file;
  }
  std::string out;
  fill(file, false, offset, out, static_cast<std::size_t>(length.value_or(file.size - offset)));
  return out;
}

std::string FakeHub::sha256(const std::string& repo_id, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->repositories.at(repo_id).files.at(path).sha256;
}

std::vector<HubRequest> FakeHub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<HubRequest> FakeHub::requests_for(const std::string& path_part) const {
  std::vector<HubRequest> out;
  for (auto& request : requests()) {
    if (request.path.find(path_part) != std::string::npos) out.push_back(std::move(request));
  }
  return out;
}

bool FakeHub::wait_for(const std::function<bool(const std::vector<HubRequest>&)>& condition,
                       std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return condition(impl_->log); });
}

}  // namespace korvane::fakes
