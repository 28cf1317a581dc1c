#include "core/downloads/registry.hpp"

#include <algorithm>

#include "core/support/errors.hpp"

namespace korvane::downloads {

struct DownloadRegistry::Entry {
  std::string key;
  std::string request_id;
  std::function<void()> cancel_task;
  StopTool stop_tool;
  bool cancelled = false;
  bool finished = false;
};

DownloadRegistry::Registration::Registration(DownloadRegistry* registry, std::shared_ptr<Entry> entry)
    : registry_(registry), entry_(std::move(entry)) {}

DownloadRegistry::Registration::~Registration() {
  if (entry_) registry_->finished(entry_);
}

bool DownloadRegistry::Registration::cancelled() const { return entry_->cancelled; }

void DownloadRegistry::Registration::attach_tool(StopTool stop) { entry_->stop_tool = std::move(stop); }

DownloadRegistry::DownloadRegistry(async::Executor executor)
    : changed_(std::make_unique<async::Notifier>(std::move(executor))) {}

DownloadRegistry::~DownloadRegistry() = default;

bool DownloadRegistry::busy(const std::string& key) const {
  const auto same = [&](const std::shared_ptr<Entry>& entry) { return entry->key == key; };
  return std::any_of(active_.begin(), active_.end(), same) || std::any_of(unwinding_.begin(), unwinding_.end(), same);
}

DownloadRegistry::Registration DownloadRegistry::add(const std::string& key, std::string request_id,
                                                     std::function<void()> cancel_task) {
  if (busy(key)) throw CoreError("A download of " + key + " is already running.");
  auto entry = std::make_shared<Entry>();
  entry->key = key;
  entry->request_id = std::move(request_id);
  entry->cancel_task = std::move(cancel_task);
  active_.push_back(entry);
  return Registration(this, entry);
}

std::vector<std::shared_ptr<DownloadRegistry::Entry>> DownloadRegistry::take(
    const std::function<bool(const Entry&)>& which) {
  std::vector<std::shared_ptr<Entry>> taken;
  std::erase_if(active_, [&](const std::shared_ptr<Entry>& entry) {
    if (!which(*entry)) return false;
    entry->cancelled = true;
    taken.push_back(entry);
    unwinding_.push_back(entry);
    return true;
  });
  return taken;
}

void DownloadRegistry::finished(const std::shared_ptr<Entry>& entry) {
  entry->finished = true;
  std::erase(active_, entry);
  std::erase(unwinding_, entry);
  changed_->notify();
}

Task<std::vector<std::string>> DownloadRegistry::cancel(std::optional<std::string> key, std::string current_request,
                                                        std::chrono::steady_clock::duration limit) {
  const auto taken = take([&](const Entry& entry) { return !key || entry.key == *key; });
  std::vector<std::string> keys;
  for (const auto& entry : taken) {
    keys.push_back(entry->key);
    if (entry->stop_tool) co_await entry->stop_tool();
    if (entry->cancel_task) entry->cancel_task();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto waiting = [&] {
    return std::any_of(taken.begin(), taken.end(), [&](const std::shared_ptr<Entry>& entry) {
      return !entry->finished && entry->request_id != current_request;
    });
  };
  while (waiting() && std::chrono::steady_clock::now() < deadline) {
    co_await changed_->wait_for(deadline - std::chrono::steady_clock::now());
  }
  co_return keys;
}

Task<void> DownloadRegistry::stop_for_request(std::string request_id) {
  const auto taken = take([&](const Entry& entry) { return entry.request_id == request_id; });
  for (const auto& entry : taken) {
    if (entry->stop_tool) co_await entry->stop_tool();
  }
}

}  // namespace korvane::downloads
