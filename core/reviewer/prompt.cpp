// The reviewer's prompt and the reading of its verdict.
#include "core/agent/extract.hpp"
#include "core/reviewer/opencode.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::reviewer {
namespace {

// The last characters of a text that may hold any bytes (a validator's
// output is logged byte for byte): decoded first, so the cut never falls
// inside a UTF-8 sequence.
std::string tail_characters(std::string_view text, std::size_t characters) {
  return text::utf8_tail_chars(text::repair_utf8(text), characters);
}

std::string list_text(const std::vector<std::string>& items) { return json::spaced(Json(items)); }

bool is_text_list(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

bool is_verdict(const Json& value) {
  const auto approved = json::get_bool(value, "approved");
  const auto reason = json::get_string(value, "reason");
  if (!approved || !reason || text::is_blank(*reason)) return false;
  const Json* findings = json::member(value, "findings");
  return !findings || is_text_list(*findings);
}

}  // namespace

std::string reviewer_prompt(const std::string& goal, const records::TaskSpec& task, std::string_view validation_output,
                            std::string_view change_set, const std::optional<ProposedRejection>& proposed_rejection) {
  const std::string validation = validation_output.empty()
                                     ? std::string("validator passed without output")
                                     : tail_characters(validation_output, VALIDATION_OUTPUT_CHARACTERS);
  const std::string changes = change_set.empty()
                                  ? std::string("no textual diff; verify whether the task was already satisfied")
                                  : tail_characters(change_set, CHANGE_SET_CHARACTERS);
  std::string verification;
  if (proposed_rejection) {
    verification =
        "\nRejection verification:\n"
        "A first review proposed the rejection below. Treat it as an untrusted claim, not as evidence. "
        "Independently verify every claim against the staged diff and the rules above. Approve the implementation "
        "if the proposed rejection is hypothetical, misreads a wrapper as a direct import, ignores a client "
        "boundary, or otherwise is not proven by changed code.\n"
        "Proposed reason: " +
        proposed_rejection->first + "\nProposed findings: " + list_text(proposed_rejection->second) + "\n";
  }
  const std::vector<std::string> lines = {
      "You are Korvane's read-only code reviewer.",
      "Inspect the completed task diff in the current Git worktree. Do not edit files.",
      "Deterministic validation already passed; it remains authoritative but does not replace review.",
      "Check the task against its acceptance criteria and identify obvious correctness, security,",
      "regression, and missing-test risks.",
      "",
      "Evidence rules for a rejection:",
      "- Reject only for a defect demonstrated by the staged diff. Every finding must name the",
      "  changed file and the exact added expression or behavior that proves the defect.",
      "- Do not reject hypothetical future reuse, general hardening advice, style preferences,",
      "  or claims phrased only as something that \"may\", \"might\", \"could\", or would fail \"if\"",
      "  used elsewhere. Those are non-blocking observations and must not appear as findings.",
      "- Do not claim a direct library import when the diff imports a project wrapper around that",
      "  library. Do not assume implementation details for an unchanged imported module.",
      "- Respect framework execution boundaries shown by the code. In React/Next.js, browser APIs",
      "  inside effects, event handlers, or explicit client components are not by themselves an",
      "  SSR defect. Reject only when the diff proves browser-only code executes in a server path",
      "  or at unguarded module scope.",
      "- If the available diff cannot prove the concern, approve. Findings are blocking defects,",
      "  not suggestions.",
      "",
      "Overall goal: " + goal,
      "Task: " + task.title,
      "Description: " + task.description,
      "Acceptance criteria: " + list_text(task.acceptance_criteria),
      "Risk: " + task.risk,
      "Complexity: " + task.complexity,
      "Validation output (may be truncated):",
      validation,
      "",
      "Staged Git change set (may be truncated):",
      changes,
      verification,
      "",
      "Return exactly one JSON object and no prose:",
      "{\"approved\": true, \"reason\": \"short decision reason\", \"findings\": []}",
      "or",
      "{\"approved\": false, \"reason\": \"short rejection reason\", \"findings\": [\"actionable issue\"]}",
      "Approve when the implemented diff satisfies the task and has no evidenced blocking issue.",
      "Reject for a concrete, diff-proven defect only. Do not reject because the project has no",
      "automated test suite, because the change is small, or on stylistic preference alone.",
  };
  return text::join(lines, "\n") + "\n";
}

Verdict extract_review(std::string_view text) {
  const auto found = agent::find_json_object(text, is_verdict);
  if (!found) throw InvalidArgument("reviewer output did not contain a valid review JSON object");
  Verdict verdict;
  verdict.approved = found->at("approved").get<bool>();
  verdict.reason = text::trim(found->at("reason").get<std::string>());
  if (const Json* findings = json::member(*found, "findings")) {
    for (const auto& item : *findings) verdict.findings.push_back(item.get<std::string>());
  }
  return verdict;
}

}  // namespace korvane::reviewer
