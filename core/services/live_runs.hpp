#pragma once
// The runs this core drives now: one orchestrator per run id while it runs.
// A run is registered for exactly the life of its `Registration`, so it
// leaves the registry on every way out of the scope that drives it.
// Everything here runs on the core's one event loop.

#include <string>
#include <utility>
#include <vector>

namespace korvane::runtime {
class Orchestrator;
}

namespace korvane::services {

class LiveRuns {
 public:
  using Entry = std::pair<std::string, runtime::Orchestrator*>;

  class Registration {
   public:
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    ~Registration();

   private:
    friend class LiveRuns;
    Registration(LiveRuns* runs, std::string run_id) : runs_(runs), run_id_(std::move(run_id)) {}
    LiveRuns* runs_;
    std::string run_id_;
  };

  LiveRuns() = default;
  LiveRuns(const LiveRuns&) = delete;
  LiveRuns& operator=(const LiveRuns&) = delete;

  // Registers `orchestrator` as the run `run_id` until the registration
  // ends; a run id already live is refused as refuse_if_live() does.
  [[nodiscard]] Registration add(std::string run_id, runtime::Orchestrator& orchestrator);
  // CoreError "Run <id> is already running in this window; ..." when it is.
  void refuse_if_live(const std::string& run_id) const;

  bool empty() const { return runs_.empty(); }
  bool contains(const std::string& run_id) const { return find(run_id) != nullptr; }
  runtime::Orchestrator* find(const std::string& run_id) const;
  // In registration order.
  const std::vector<Entry>& entries() const { return runs_; }

 private:
  std::vector<Entry> runs_;
};

}  // namespace korvane::services
