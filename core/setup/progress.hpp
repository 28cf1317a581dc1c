#pragma once
// The progress card of a safe repair pass: "setup.progress" events saying
// which component is being worked on, the stage, the step out of a total, a
// percentage and the latest output line.
//
// The tracker knows nothing of the pass. It classifies the pass's notices by
// their words and the running command's output lines by their percentages
// and verbs, so the wording of the setup manager's notices is its contract.
//
// Every call emits one event whose data is, in this order: message, detail
// (the latest output line, else the message), percent (one decimal),
// component, stage, step, total_steps.

#include <array>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/events.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::setup {

// Every name by which the user may approve LM Studio's components.
inline constexpr std::array<std::string_view, 7> LMSTUDIO_ALIASES = {
    "LM Studio CLI", "lms", "llmster", "lms CLI", "LM Studio", "LM Studio Desktop", "LM Studio llmster"};
bool is_lmstudio_alias(std::string_view name);

// The install components a list of approvals names: any of LM Studio's
// names approves LM Studio's four ("lms", "lms CLI", "LM Studio Desktop",
// "LM Studio llmster"), "Git", "Ollama" and "OpenCode" stand as they are,
// and every other name is ignored, so llama.cpp and vLLM are never
// installed on an approval.
std::set<std::string> approved_install_components(const std::vector<std::string>& names);

class SetupProgressTracker {
 public:
  using Emit = std::function<void(records::BridgeEvent event, Json data)>;

  // The starting state: "Starting <component> setup…" for a single
  // component (LM Studio's names count as the one component "lms CLI"), else
  // "Starting environment setup…" for "System"; stage "preparing", step 1 of
  // 4 (single) or 5, 5 %. Emits nothing.
  SetupProgressTracker(std::set<std::string> approved_components, Emit on_emit);

  void emit() const;
  // A notice of the pass: the first matching rule sets component, stage,
  // step and percent; a notice no rule matches only becomes the message.
  void on_notice(const std::string& message);
  // An output line of the running command: the detail, and a percentage
  // read from it ("45%") or nudged by its verbs.
  void on_runner_output(const std::string& line);
  // Stage "completed", the last step, 100 %, and "Setup complete." when
  // nothing is `still_required`; otherwise the message names what is, and
  // the event carries the names as `still_required` after its other fields,
  // so that a finished pass is not shown as a ready one.
  void finish(const std::vector<std::string>& still_required = {});

  const std::string& component() const { return component_; }
  const std::string& stage() const { return stage_; }
  int step() const { return step_; }
  int total_steps() const { return total_steps_; }
  double percent() const { return percent_; }

 private:
  std::set<std::string> approved_;
  Emit on_emit_;
  bool single_;
  std::string component_;
  std::string stage_ = "preparing";
  int step_ = 1;
  int total_steps_;
  double percent_ = 5.0;
  std::string message_;
  std::string detail_;
  std::vector<std::string> still_required_;
};

}  // namespace korvane::setup
