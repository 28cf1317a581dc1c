/*
 * Keeps a flat list of run ids with borrowed orchestrator pointers: add() refuses a duplicate id
 * before appending, and the registration it returns erases the entry by id when destroyed.
 */
#include "core/services/live_runs.hpp"

#include <algorithm>

#include "core/support/errors.hpp"

namespace korvane::services {

// Nulling the source's pointer makes its destructor return early, so only the new owner removes
// the entry.
LiveRuns::Registration::Registration(Registration&& other) noexcept
    : runs_(std::exchange(other.runs_, nullptr)), run_id_(std::move(other.run_id_)) {}

LiveRuns::Registration::~Registration() {
  if (!runs_) return;
  std::erase_if(runs_->runs_, [&](const Entry& entry) { return entry.first == run_id_; });
}

LiveRuns::Registration LiveRuns::add(std::string run_id, runtime::Orchestrator& orchestrator) {
  refuse_if_live(run_id);
  // Copies the id, because the registration takes the original on the next line.
  runs_.emplace_back(run_id, &orchestrator);
  return Registration(this, std::move(run_id));
}

void LiveRuns::refuse_if_live(const std::string& run_id) const {
  if (contains(run_id)) {
    throw CoreError("Run " + run_id + " is already running in this window; wait for it to end or abort it first.");
  }
}

runtime::Orchestrator* LiveRuns::find(const std::string& run_id) const {
  const auto it = std::find_if(runs_.begin(), runs_.end(), [&](const Entry& entry) { return entry.first == run_id; });
  return it == runs_.end() ? nullptr : it->second;
}

}  // namespace korvane::services
