#pragma once
// The model downloads that are running, one per model key, so that a cancel
// can stop them and answer only once they have really stopped.
//
// A download is registered from its start until its task has unwound. A
// cancel takes it out of the registry at once, marks it cancelled (a
// download that returns after that still counts as cancelled), stops its
// command-line tool when it has one, cancels its task and then waits for the
// task to unwind. While a download of a key is registered or still
// unwinding, no second download of that key may start, so two downloads
// never write the same files at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/async.hpp"

namespace korvane::downloads {

class DownloadRegistry {
 public:
  // Stops a download's command-line tool (its whole process group) and
  // returns once it has ended.
  using StopTool = std::function<Task<void>()>;

  struct Entry;
  // Held by the download for as long as it runs; letting it go (on every
  // path out, a cancellation included) unregisters the download and wakes
  // the cancels waiting for it.
  class Registration {
   public:
    Registration(DownloadRegistry* registry, std::shared_ptr<Entry> entry);
    ~Registration();
    Registration(Registration&&) noexcept = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    // True once a cancel has reached this download.
    bool cancelled() const;
    // The tool that now carries the download, for cancels to stop first.
    void attach_tool(StopTool stop);

   private:
    DownloadRegistry* registry_;
    std::shared_ptr<Entry> entry_;
  };

  explicit DownloadRegistry(async::Executor executor);
  ~DownloadRegistry();

  // True while a download of `key` runs or is still unwinding.
  bool busy(const std::string& key) const;
  // Registers the download of `key` that the request `request_id` runs;
  // `cancel_task` cancels that request's task. Refuses a busy key.
  Registration add(const std::string& key, std::string request_id, std::function<void()> cancel_task);

  // The cancel of "model.download.cancel" and of the core's shutdown: the
  // download of `key`, or every one. Waits for the cancelled tasks (except
  // the one of `current_request`) for at most `limit`; the keys it stopped.
  Task<std::vector<std::string>> cancel(std::optional<std::string> key, std::string current_request = {},
                                        std::chrono::steady_clock::duration limit = std::chrono::seconds(10));
  // What "command.cancel" does before it cancels `request_id`: takes that
  // request's downloads out, marks them and stops their tools. Does not
  // cancel or wait for the task.
  Task<void> stop_for_request(std::string request_id);

 private:
  std::vector<std::shared_ptr<Entry>> take(const std::function<bool(const Entry&)>& which);
  void finished(const std::shared_ptr<Entry>& entry);

  std::vector<std::shared_ptr<Entry>> active_;     // registered, in start order
  std::vector<std::shared_ptr<Entry>> unwinding_;  // cancelled, task not yet ended
  std::unique_ptr<async::Notifier> changed_;
};

}  // namespace korvane::downloads
