// The reviewer's prompt and the reading of its verdict.
#include <gtest/gtest.h>

#include "core/reviewer/opencode.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::reviewer {
namespace {

// The field values reappear word for word in the prompt text that PlaceholdersAndEmptyInputs
// expects, so a change here must be made there too.
records::TaskSpec sample_task() {
  records::TaskSpec task;
  task.id = "api";
  task.title = "Add the API";
  task.description = "Serve /health";
  task.acceptance_criteria = {"returns 200"};
  task.risk = "high";
  task.complexity = "low";
  return task;
}

// Runs a table of replies through extract_review. Rows with an expected verdict compare all three
// fields; rows without one must throw InvalidArgument with the exact message.
TEST(ReviewVerdict, AcceptsOnlyWellFormedVerdicts) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<Verdict> expected;  // nullopt: not a verdict
  };
  // The accepted rows pin the lenient side: prose around the object is skipped, "  fine  " is
  // trimmed to "fine", absent findings become an empty list, and a malformed object does not stop
  // the search for a later good one. The last row hides the verdict in a JSON string, where its
  // quotes are escaped, so it is found only if the string's content is searched as well.
  const std::vector<Case> cases = {
      {"prose then verdict", R"(Sure. {"approved": true, "reason": "ok", "findings": []})", Verdict{true, "ok", {}}},
      {"missing findings", R"({"approved": true, "reason": "  fine  "})", Verdict{true, "fine", {}}},
      {"rejection", R"({"approved": false, "reason": "bug", "findings": ["a.py: x"]})",
       Verdict{false, "bug", {"a.py: x"}}},
      {"approved as text", R"({"approved": "true", "reason": "ok"})", std::nullopt},
      {"blank reason", R"({"approved": true, "reason": "  "})", std::nullopt},
      {"number in findings", R"({"approved": true, "reason": "ok", "findings": [1]})", std::nullopt},
      {"findings not a list", R"({"approved": true, "reason": "ok", "findings": "none"})", std::nullopt},
      {"no JSON", "I approve.", std::nullopt},
      {"bad object first, good one later",
       R"({"approved": 1, "reason": "x"} and {"approved": false, "reason": "second", "findings": []})",
       Verdict{false, "second", {}}},
      {"inside an event line",
       Json{{"part", {{"text", R"({"approved": true, "reason": "evented"})"}}}}.dump(), Verdict{true, "evented", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.expected) {
      // ADD_FAILURE is reached only when nothing was thrown. An exception of another type is not
      // caught here and fails the test by itself.
      try {
        extract_review(c.reply);
        ADD_FAILURE() << "accepted";
      } catch (const InvalidArgument& error) {
        EXPECT_STREQ(error.what(), "reviewer output did not contain a valid review JSON object");
      }
      // The comparisons below dereference c.expected, which is empty for this row.
      continue;
    }
    const Verdict verdict = extract_review(c.reply);
    EXPECT_EQ(verdict.approved, c.expected->approved);
    EXPECT_EQ(verdict.reason, c.expected->reason);
    EXPECT_EQ(verdict.findings, c.expected->findings);
  }
}

// Checks the fixed wording around the inputs, the placeholders that stand in for an empty
// validation output and an empty diff, and the section added for a proposed rejection.
TEST(ReviewerPrompt, PlaceholdersAndEmptyInputs) {
  const std::string prompt = reviewer_prompt("Ship it", sample_task(), "", "");
  EXPECT_TRUE(prompt.starts_with("You are Korvane's read-only code reviewer.\n"));
  EXPECT_NE(prompt.find("  or claims phrased only as something that \"may\", \"might\", \"could\", or would fail "
                        "\"if\"\n  used elsewhere."),
            std::string::npos);
  // Three newlines follow the diff placeholder because the unused verification text is still
  // joined as an empty line, followed by the regular blank one.
  EXPECT_NE(prompt.find("Overall goal: Ship it\nTask: Add the API\nDescription: Serve /health\n"
                        "Acceptance criteria: [\"returns 200\"]\nRisk: high\nComplexity: low\n"
                        "Validation output (may be truncated):\nvalidator passed without output\n\n"
                        "Staged Git change set (may be truncated):\n"
                        "no textual diff; verify whether the task was already satisfied\n\n\n"
                        "Return exactly one JSON object and no prose:\n"
                        "{\"approved\": true, \"reason\": \"short decision reason\", \"findings\": []}\nor\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("because the change is small, or on stylistic preference alone.\n"));
  EXPECT_EQ(prompt.find("Rejection verification"), std::string::npos);

  // The verification text begins and ends with its own newline, which gives the blank line after
  // "diff" and the two blank lines before the closing instructions.
  const std::string second = reviewer_prompt("G", sample_task(), "ok", "diff",
                                             ProposedRejection{"leaks", {"a.py: open() never closed"}});
  EXPECT_NE(second.find("diff\n\nRejection verification:\nA first review proposed the rejection below. Treat it as "
                        "an untrusted claim, not as evidence."),
            std::string::npos);
  EXPECT_NE(second.find("\nProposed reason: leaks\nProposed findings: [\"a.py: open() never closed\"]\n\n\n"
                        "Return exactly one JSON object"),
            std::string::npos);
}

TEST(ReviewerPrompt, CutsByCharactersNeverInsideASequence) {
  // 30,000 characters: the first 6,000 ASCII, then two-byte letters.
  const std::string diff = std::string(6000, 'a') + [] {
    std::string s;
    for (int i = 0; i < 24000; ++i) s += "é";
    return s;
  }();
  const std::string prompt = reviewer_prompt("G", sample_task(), "", diff);
  // The cut drops 30,000 - 24,000 = 6,000 characters, exactly the ASCII head, so the place where
  // the two halves met must not appear.
  EXPECT_EQ(prompt.find('a' + std::string("é")), std::string::npos);  // the ASCII head is gone
  const std::string marker = "Staged Git change set (may be truncated):\n";
  const std::size_t start = prompt.find(marker) + marker.size();
  // The diff holds no newline, so the first one after the marker ends the part that was sent.
  const std::string sent = prompt.substr(start, prompt.find('\n', start) - start);
  // These 24,000 characters take 48,000 bytes, which shows that the limit counts characters and
  // not bytes.
  EXPECT_EQ(text::utf8_length(sent), 24000u);
  EXPECT_TRUE(text::is_valid_utf8(prompt));

  // A validation log keeps the validator's bytes as they were; the prompt
  // gets them decoded, cut to 12,000 characters.
  std::string log = "\xff\xfe" + std::string(11999, 'v') + "\xc3";  // ends inside a sequence
  // Each of the three bad bytes decodes to one replacement character, so 2 + 11,999 + 1 makes
  // 12,002. Keeping the last 12,000 leaves every 'v' and the replacement for the unfinished
  // sequence at the end.
  const std::string with_log = reviewer_prompt("G", sample_task(), log, "d");
  EXPECT_TRUE(text::is_valid_utf8(with_log));
  // 12,002 characters after decoding: the two replaced head bytes are cut.
  EXPECT_NE(with_log.find("Validation output (may be truncated):\n" + std::string(11999, 'v') + "\xef\xbf\xbd\n\n"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::reviewer
