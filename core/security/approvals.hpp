#pragma once
// The command approval broker: a command the agent was refused becomes a
// question to the user, answered "once" (allowed for the rest of the run),
// "always" (also remembered in the project's korvane.toml) or "deny".
//
// Nothing here waits: `request` raises the question and returns, the run goes
// on, and the answer arrives later through `resolve`; it changes the run's
// live approved list, so the task's next attempt runs under it. A question
// stands for as long as its run: `end_pending` ends the ones still open when
// the run ends. All calls run on the core's event loop, so the broker needs
// no lock.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/json_fwd.hpp"

namespace korvane::security {

enum class ApprovalDecision { Once, Always, Deny };

// "once", "always", "deny".
std::string_view to_text(ApprovalDecision decision);
// nullopt for any other text.
std::optional<ApprovalDecision> parse_approval_decision(std::string_view text);

struct ApprovalRequest {
  std::string request_id;  // 32 lower-case hexadecimal digits
  std::string command;     // white space collapsed and trimmed
  std::string task_id;
  std::string run_id;
  std::string requested_at;
  // The policy's reason and, when an approval would let the coding agent run
  // more than this command (or not run it at all), a sentence that says so.
  std::string reason;
  // The command as the agent ran it, blanks kept: what an approval names.
  std::string shell_command;

  // Exactly these six fields: the data of "command.approval_requested" and
  // an item of the approval list.
  Json as_dict() const;
};

struct ApprovalOutcome {
  ApprovalRequest request;
  ApprovalDecision decision = ApprovalDecision::Deny;
  bool approved = false;    // "once" and "always"
  bool remembered = false;  // "always"
  std::optional<std::string> config_path;

  // {request, decision, approved, remembered, config_path}.
  Json to_json() const;
};

// Adds approved commands to the approval list of one korvane.toml, keeping
// the approvals already there and writing only when the list changes. The
// configuration writers provide it; it may fail, and the error goes to the
// caller of `resolve`.
using ApprovalWriter =
    std::function<void(const std::filesystem::path& config_file, const std::vector<std::string>& commands)>;

// Announces a new request (the bridge's event). An error it raises is
// ignored: the request stands.
using ApprovalNotify = std::function<void(const ApprovalRequest&)>;

class CommandApprovalBroker {
 public:
  // `approved_commands` is the run's live list, the very one every worker of
  // the run reads; it must outlive the broker.
  CommandApprovalBroker(std::filesystem::path root, std::vector<std::string>& approved_commands,
                        std::string run_id, ApprovalNotify notify, ApprovalWriter write_approvals);

  // Raises a question for a command the agent was refused (its text as the
  // agent ran it), or nullopt when there is nothing to ask: empty, "*" or
  // "**", blocked, allowed by now both by the policy and by the agent's own
  // rules, or already waiting.
  std::optional<ApprovalRequest> request(std::string_view command, std::string_view task_id);

  // Answers a waiting request. An unknown or already answered id fails with
  // NotFoundError "No command approval is waiting for an answer: <id>"
  // An approval is remembered as the command's literal text (its glob
  // characters escaped), so approving "git *" allows that text only. The
  // task's note says it is allowed now only when the agent's rules will let
  // it run.
  ApprovalOutcome resolve(std::string_view request_id, ApprovalDecision decision);

  // Ends every waiting request, for a run that ends: no answer can change
  // its policy any more. Each comes back, in the order raised, as an outcome
  // that approves and remembers nothing ("deny"); none enters the history
  // of answers, since nobody gave it.
  std::vector<ApprovalOutcome> end_pending();

  // The waiting requests in the order raised.
  std::vector<ApprovalRequest> snapshot() const { return pending_; }
  // The approval notes for a task's next attempt (empty when none).
  std::vector<std::string> context_for(std::string_view task_id) const;
  // The answers in the order given.
  const std::vector<ApprovalOutcome>& history() const { return history_; }

  // Adds `pattern` to <root>/korvane.toml; its path when that file exists
  // afterwards.
  std::optional<std::filesystem::path> remember_approval(const std::filesystem::path& root,
                                                         const std::string& pattern) const;

 private:
  std::filesystem::path root_;
  std::vector<std::string>& approved_commands_;
  std::string run_id_;
  ApprovalNotify notify_;
  ApprovalWriter write_approvals_;
  std::vector<ApprovalRequest> pending_;
  std::map<std::string, std::vector<std::string>, std::less<>> notes_;
  std::vector<ApprovalOutcome> history_;
};

}  // namespace korvane::security
