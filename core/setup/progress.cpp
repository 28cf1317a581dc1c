/*
 * Turns the words of a setup pass into the state of a progress card. The constructor picks the
 * four-step or five-step card from the approved components. After that on_notice() sets component,
 * stage, step and percentage from a notice, on_runner_output() moves the percentage within a
 * stage, and finish() closes the card. Each of these three ends in emit(), which sends the whole
 * current state to the callback, so a field that a call leaves alone keeps its earlier value.
 */
#include "core/setup/progress.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::setup {
namespace {

// Matches substrings, not words: "ready" is also found in "already". The word lists are lower
// case, so callers pass text that has been lowered first.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return text.find(word) != text.npos; });
}

bool word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "git" standing alone, so that "github" is not Git.
bool has_word_git(std::string_view text) {
  // A rejected hit does not end the search. In "github: git" the hit at 0 is followed by "h" and
  // fails, and the one at 8 ends the text and counts.
  for (auto at = text.find("git"); at != text.npos; at = text.find("git", at + 1)) {
    const bool starts = at == 0 || !word_character(text[at - 1]);
    const bool ends = at + 3 == text.size() || !word_character(text[at + 3]);
    if (starts && ends) return true;
  }
  return false;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The first "45%", "7.5 %" or "100%" of a line: one to three digits not
// preceded by a digit, an optional fraction, optional blanks, "%".
std::optional<double> percentage(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A number is tried only from its first digit. In "1234%" the scan takes "123", finds "4"
    // where the sign should be, and may not start again at "2", so the line yields nothing.
    if (!digit(line[i]) || (i > 0 && digit(line[i - 1]))) continue;
    std::size_t end = i;
    while (end < line.size() && end - i < 3 && digit(line[end])) ++end;
    // The point belongs to the number only if a digit follows it, which keeps the text handed to
    // std::stod well formed.
    if (end < line.size() && line[end] == '.' && end + 1 < line.size() && digit(line[end + 1])) {
      ++end;
      while (end < line.size() && digit(line[end])) ++end;
    }
    std::size_t sign = end;
    while (sign < line.size() && (line[sign] == ' ' || line[sign] == '\t')) ++sign;
    if (sign < line.size() && line[sign] == '%') return std::stod(std::string(line.substr(i, end - i)));
  }
  return std::nullopt;
}

}  // namespace

bool is_lmstudio_alias(std::string_view name) {
  return std::find(LMSTUDIO_ALIASES.begin(), LMSTUDIO_ALIASES.end(), name) != LMSTUDIO_ALIASES.end();
}

std::set<std::string> approved_install_components(const std::vector<std::string>& names) {
  std::set<std::string> approved;
  for (const std::string& name : names) {
    if (is_lmstudio_alias(name)) {
      // Inserting into a set makes repeated approvals harmless: "LM Studio" and "lms" together
      // still give these four names.
      approved.insert({"lms", "lms CLI", "LM Studio Desktop", "LM Studio llmster"});
    } else if (name == "Git" || name == "Ollama" || name == "OpenCode") {
      approved.insert(name);
    }
  }
  return approved;
}

SetupProgressTracker::SetupProgressTracker(std::set<std::string> approved_components, Emit on_emit)
    : approved_(std::move(approved_components)), on_emit_(std::move(on_emit)) {
  // The check for an empty set is needed because std::all_of is true for an empty range, which
  // would turn "nothing approved" into an LM Studio card.
  const bool only_lmstudio =
      !approved_.empty() && std::all_of(approved_.begin(), approved_.end(), [](const std::string& name) {
        return is_lmstudio_alias(name);
      });
  // LM Studio's four names make a set of size four, yet they count as one component.
  single_ = approved_.size() == 1 || only_lmstudio;
  total_steps_ = single_ ? 4 : 5;
  if (only_lmstudio) {
    component_ = "lms CLI";
  } else if (single_) {
    component_ = *approved_.begin();
  } else {
    component_ = "System";
  }
  message_ = single_ ? "Starting " + component_ + " setup\u2026" : "Starting environment setup\u2026";
}

void SetupProgressTracker::emit() const {
  if (!on_emit_) return;
  // An empty detail falls back to the message, so the card has a second line before the first
  // output arrives. The percentage is rounded to one decimal: 43.31 is sent as 43.3.
  Json data{{"message", message_},
            {"detail", detail_.empty() ? message_ : detail_},
            {"percent", std::round(percent_ * 10.0) / 10.0},
            {"component", component_},
            {"stage", stage_},
            {"step", step_},
            {"total_steps", total_steps_}};
  if (!still_required_.empty()) data["still_required"] = still_required_;
  on_emit_(records::BridgeEvent::setup_progress, std::move(data));
}

void SetupProgressTracker::on_notice(const std::string& message) {
  message_ = message;
  const std::string words = text::lower_ascii(message);
  // Each rule gives its step for both cards and single_ selects one. The percentage is assigned
  // outright, so a new notice can move it back, for example from 65 to 35.
  const auto set = [&](std::string component, std::string stage, int multi_step, int single_step, double percent) {
    component_ = std::move(component);
    stage_ = std::move(stage);
    step_ = single_ ? single_step : multi_step;
    percent_ = percent;
  };
  // The order of the rules decides when a notice fits several. "Inspecting the local toolchain and
  // project configuration" must stop here before "configuration" is tried, and "Writing
  // project-local Korvane and OpenCode configuration" must meet the configuration rule before the
  // one for "opencode".
  if (contains_any(words, {"inspecting"})) {
    set("Toolchain", "checking", 1, 1, 10);
  } else if (has_word_git(words)) {
    set("Git", contains_any(words, {"checking"}) ? "checking" : "installing", 2, 1, 20);
  } else if (contains_any(words, {"lms", "llmster", "lm studio"})) {
    const bool downloading = contains_any(words, {"downloading", "running:", "installing", "bootstrap"});
    set(contains_any(words, {"lms", "llmster"}) ? "lms CLI" : "LM Studio", downloading ? "downloading" : "checking", 3,
        2, downloading ? 50 : 35);
  } else if (contains_any(words, {"ollama", "llama.cpp", "vllm", "runtime"})) {
    set("Runtime", contains_any(words, {"starting"}) ? "starting" : "checking", 3, 2, 40);
  } else if (contains_any(words, {"writing project-local", "configuration", "configured"})) {
    set("Configuration", "configuring", 5, 3, 85);
  } else if (contains_any(words, {"opencode"})) {
    const bool downloading = contains_any(words, {"downloading", "running:", "installing"});
    set("OpenCode", downloading ? "downloading" : "checking", 4, 2, downloading ? 50 : 35);
  } else if (contains_any(words, {"finished", "completed", "ready"})) {
    set(component_, "completed", total_steps_, total_steps_, 100);
  }
  emit();
}

void SetupProgressTracker::on_runner_output(const std::string& line) {
  detail_ = line;
  const std::string words = text::lower_ascii(line);
  // A percentage in the line takes precedence over verbs, so "Downloading 45%" is placed by its
  // number.
  if (const auto p = percentage(line)) {
    // Maps 0 to 100 onto the card's download range: 45% becomes 20 + 31.5 = 51.5 on the single
    // card and 45 + 18 = 63 on the other. The clamps hold numbers above 100, which percentage()
    // lets through.
    percent_ = single_ ? std::min(90.0, std::max(20.0, 20.0 + 0.7 * *p)) : std::min(85.0, std::max(45.0, 45.0 + 0.4 * *p));
  } else if (contains_any(words, {"downloading", "fetch", "http", "curl"})) {
    // Lines without a number creep up by 2 and stop at 65. The guard keeps a higher value from
    // being pulled down to that cap.
    if (percent_ < 65) percent_ = std::min(65.0, percent_ + 2);
  } else if (contains_any(words, {"installing", "unpacking", "linking", "pour", "brew", "npm"})) {
    // Installing starts at 65 at the least, so 50 jumps to 65, and then creeps up to 85.
    if (percent_ < 85) percent_ = std::min(85.0, std::max(65.0, percent_ + 2));
  }
  emit();
}

void SetupProgressTracker::finish(const std::vector<std::string>& still_required) {
  stage_ = "completed";
  step_ = total_steps_;
  percent_ = 100;
  // Stored in the tracker before emit(), which adds the names to the event only when there are
  // some. The detail is left alone and still shows the last output line.
  still_required_ = still_required;
  message_ = still_required.empty() ? "Setup complete."
                                    : "Setup finished; still required: " + text::join(still_required, ", ") + ".";
  emit();
}

}  // namespace korvane::setup
