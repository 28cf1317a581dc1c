#include "core/security/approvals.hpp"

#include <algorithm>
#include <exception>

#include "core/security/agent_rules.hpp"
#include "core/security/commands.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/log.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::security {

std::string_view to_text(ApprovalDecision decision) {
  switch (decision) {
    case ApprovalDecision::Once: return "once";
    case ApprovalDecision::Always: return "always";
    case ApprovalDecision::Deny: return "deny";
  }
  return "deny";
}

std::optional<ApprovalDecision> parse_approval_decision(std::string_view text) {
  for (ApprovalDecision decision : {ApprovalDecision::Once, ApprovalDecision::Always, ApprovalDecision::Deny}) {
    if (text == to_text(decision)) return decision;
  }
  return std::nullopt;
}

Json ApprovalRequest::as_dict() const {
  Json out = Json::object();
  out["request_id"] = request_id;
  out["command"] = command;
  out["task_id"] = task_id;
  out["run_id"] = run_id;
  out["requested_at"] = requested_at;
  out["reason"] = reason;
  return out;
}

Json ApprovalOutcome::to_json() const {
  Json out = Json::object();
  out["request"] = request.as_dict();
  out["decision"] = std::string(to_text(decision));
  out["approved"] = approved;
  out["remembered"] = remembered;
  out["config_path"] = config_path ? Json(*config_path) : Json(nullptr);
  return out;
}

CommandApprovalBroker::CommandApprovalBroker(std::filesystem::path root, std::vector<std::string>& approved_commands,
                                             std::string run_id, ApprovalNotify notify,
                                             ApprovalWriter write_approvals)
    : root_(std::move(root)),
      approved_commands_(approved_commands),
      run_id_(std::move(run_id)),
      notify_(std::move(notify)),
      write_approvals_(std::move(write_approvals)) {}

std::optional<ApprovalRequest> CommandApprovalBroker::request(std::string_view command, std::string_view task_id) {
  std::string normalized = text::collapse_whitespace(command);
  // "*" and "**" are refused as approvals by the configuration: approving
  // either would approve every command.
  if (normalized.empty() || normalized == "*" || normalized == "**") return std::nullopt;
  const CommandDecision decision = decide_command(command, approved_commands_);
  if (decision.category == CommandCategory::Blocked) return std::nullopt;
  // The agent's rules refuse some commands the policy allows (their patterns
  // cannot tell a harmless argument from a hazardous one): those are asked
  // about too, or the agent could never run them.
  const bool agent_refuses =
      agent_verdict(command, agent_shell_rules(approved_commands_)) == AgentVerdict::Refused;
  if (decision.action == CommandAction::Allow && !agent_refuses) return std::nullopt;
  const bool waiting = std::any_of(pending_.begin(), pending_.end(),
                                   [&](const ApprovalRequest& open) { return open.command == normalized; });
  if (waiting) return std::nullopt;

  ApprovalRequest raised;
  raised.request_id = text::random_hex(32);
  raised.command = std::move(normalized);
  raised.task_id = std::string(task_id);
  raised.run_id = run_id_;
  raised.requested_at = utc_now();
  raised.reason = decision.action == CommandAction::Allow ? "the coding agent's own shell rules refused it"
                                                          : decision.reason;
  raised.shell_command = text::trim(command);
  const AgentApproval reach = agent_approval(literal_pattern(raised.shell_command));
  if (!reach.scope.empty()) raised.reason += ". " + reach.scope;
  pending_.push_back(raised);
  if (notify_) {
    try {
      notify_(raised);
    } catch (const std::exception& error) {
      log::warning(std::string("The command approval announcement failed: ") + error.what());
    } catch (...) {
      log::warning("The command approval announcement failed.");
    }
  }
  return raised;
}

ApprovalOutcome CommandApprovalBroker::resolve(std::string_view request_id, ApprovalDecision decision) {
  const auto found = std::find_if(pending_.begin(), pending_.end(),
                                  [&](const ApprovalRequest& open) { return open.request_id == request_id; });
  if (found == pending_.end()) {
    throw NotFoundError("No command approval is waiting for an answer: " + std::string(request_id));
  }
  ApprovalRequest answered = std::move(*found);
  pending_.erase(found);

  ApprovalOutcome outcome;
  outcome.decision = decision;
  outcome.approved = decision != ApprovalDecision::Deny;
  outcome.remembered = decision == ApprovalDecision::Always;
  if (outcome.approved) {
    // The user approved the text they were shown, not a pattern: a "*" the
    // agent wrote must stay a "*".
    const std::string& shown = answered.shell_command.empty() ? answered.command : answered.shell_command;
    const std::string pattern = literal_pattern(shown);
    if (std::find(approved_commands_.begin(), approved_commands_.end(), pattern) == approved_commands_.end()) {
      approved_commands_.push_back(pattern);
    }
    if (outcome.remembered) {
      if (const auto path = remember_approval(root_, pattern)) outcome.config_path = path->string();
    }
    // Telling the agent a command is allowed when its rules still refuse it
    // would only make it fail again.
    if (agent_verdict(shown, agent_shell_rules(approved_commands_)) == AgentVerdict::Allowed) {
      notes_[answered.task_id].push_back("The user has approved the command `" + answered.command +
                                         "`. It is allowed now; run it if the task still needs it.");
    }
  }
  outcome.request = std::move(answered);
  history_.push_back(outcome);
  return outcome;
}

std::vector<ApprovalOutcome> CommandApprovalBroker::end_pending() {
  std::vector<ApprovalOutcome> ended;
  for (ApprovalRequest& open : pending_) {
    ApprovalOutcome outcome;
    outcome.request = std::move(open);
    ended.push_back(std::move(outcome));
  }
  pending_.clear();
  return ended;
}

std::vector<std::string> CommandApprovalBroker::context_for(std::string_view task_id) const {
  const auto found = notes_.find(task_id);
  return found == notes_.end() ? std::vector<std::string>{} : found->second;
}

std::optional<std::filesystem::path> CommandApprovalBroker::remember_approval(const std::filesystem::path& root,
                                                                              const std::string& pattern) const {
  const std::filesystem::path config_file = root / "korvane.toml";
  if (write_approvals_) write_approvals_(config_file, {pattern});
  std::error_code error;
  if (std::filesystem::exists(config_file, error)) return config_file;
  return std::nullopt;
}

}  // namespace korvane::security
