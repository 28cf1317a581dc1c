// The reviewer against the fake LM Studio server, on a real repository with
// a staged change: approval, a rejection that the adjudicating call
// overturns or confirms, and replies without a verdict.
#include <gtest/gtest.h>

#include "core/git/repository.hpp"
#include "core/reviewer/opencode.hpp"
#include "core/support/errors.hpp"
#include "tests/agents/agent_fixture.hpp"
#include "tests/fakes/harness.hpp"

namespace korvane::reviewer {
namespace {

namespace fs = std::filesystem;
using fakes::FakeServer;

// The prose before the object makes the approving cases also check that the verdict is picked out
// of surrounding text.
const std::string kApprove = R"(Sure. {"approved": true, "reason": "meets the criteria", "findings": []})";
// The v delimiter is needed because the text itself contains a parenthesis followed by a quote,
// after n + 1, which would end a plain raw string there.
const std::string kReject = R"v({"approved": false, "reason": "off by one", "findings": ["src/a.py: range(n + 1)"]})v";
// The reason and finding differ from those in kReject, so a test can tell which of the two replies
// a result came from.
const std::string kRejectAgain =
    R"({"approved": false, "reason": "still wrong", "findings": ["src/a.py: returns None"]})";

// A repository with one commit and a staged change to review.
struct StagedRepository {
  // Declared first because repo and attempt are built from its path, and members are initialised
  // in declaration order.
  files::TemporaryDirectory root{"korvane-review-"};
  fs::path repo = root.path() / "repo";
  // Lies beside the repository, so files written for the attempt cannot show up in its work tree.
  // The path is only named here; the constructor does not create it.
  fs::path attempt = root.path() / "attempt-1";

  // The repository's own checkout, as the reviewer is handed a worktree's.
  git::Checkout checkout() const { return git::Checkout{repo, repo / ".git", repo / ".git", "main"}; }

  // Commits the first version of a.py, then overwrites and stages it, so HEAD and the index differ
  // by exactly one changed line.
  StagedRepository() {
    fs::create_directories(repo);
    files::write_text(repo / "src" / "a.py", "def f(n):\n    return n\n");
    // The closure holding this is a temporary that lives to the end of the full expression, so it
    // outlasts the coroutine that run_blocking drives to its end.
    async::run_blocking([this]() -> Task<void> {
      co_await git::git(repo, git::arguments("init", "-q"));
      co_await git::git(repo, git::arguments("add", "--all"));
      // The identity options go ahead of the subcommand, where git reads its own global options;
      // after "commit" they would be parsed as options of commit.
      auto commit = git::identity_options();
      for (const char* part : {"commit", "-q", "-m", "start"}) commit.emplace_back(part);
      co_await git::git(repo, commit);
      files::write_text(repo / "src" / "a.py", "def f(n):\n    return list(range(n + 1))\n");
      // Without this second add the change would exist only in the work tree, and a staged diff
      // would be empty.
      co_await git::git(repo, git::arguments("add", "--all"));
    }());
  }
};

config::Config config_for(const FakeServer& server) {
  config::Config config;
  config.lmstudio.base_url = server.url();
  config.worker.timeout_seconds = 60;
  return config;
}

// A fake LM Studio whose reviewer model answers `replies` in order, a staged
// repository and a reviewer for that model.
struct Review {
  // The match text carries the title of the task in run(), so the two have to change together.
  explicit Review(const std::vector<std::string>& replies)
      : server("lmstudio", Json{{"models", {{{"key", "reviewer"}}}},
                                {"chats", {{{"match", "Task: Range helper"}, {"replies", replies}}}}}),
        reviewer(config_for(server), "reviewer") {}

  // The task can be a local because run_blocking finishes the review before this function returns.
  ReviewResult run(const std::string& validation_output) {
    const records::TaskSpec task{"api", "Range helper", "Return 0..n"};
    return async::run_blocking(reviewer.run(repository.checkout(), repository.attempt, "Ranges", task, validation_output));
  }

  // Must stay above reviewer, whose configuration is built from the URL of a server that already
  // exists.
  FakeServer server;
  StagedRepository repository;
  OpenCodeReviewer reviewer;
};

// The chat requests the server received, in order.
std::vector<Json> chats(const FakeServer& server) {
  std::vector<Json> out;
  for (const auto& request : server.requests()) {
    // Requests to other paths are left out, so the size of the result counts model calls alone. A
    // request without a path reads as empty and is skipped too.
    if (request.value("path", "") == "/api/v1/chat") out.push_back(request);
  }
  return out;
}

records::TaskSpec task() { return records::TaskSpec{"api", "Range helper", "Return 0..n"}; }

// An approval ends the review after one call. A rejection leads to a second call whose verdict
// replaces the first, so the expected reason and findings are those of the last reply; in "reject
// then approve" the finding from kReject has to disappear.
TEST(Reviewer, VerdictsAndTheAdjudicatingCall) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    bool approved;
    std::string reason;
    std::vector<std::string> findings;
  };
  const std::vector<Case> cases = {
      {"approve", {kApprove}, true, "meets the criteria", {}},
      {"reject then approve", {kReject, kApprove}, true, "meets the criteria", {}},
      {"reject then reject", {kReject, kRejectAgain}, false, "still wrong", {"src/a.py: returns None"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Review review_case(c.replies);
    const FakeServer& server = review_case.server;
    const ReviewResult result = review_case.run("[korvane] validation passed\n");
    EXPECT_EQ(result.approved, c.approved);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.findings, c.findings);
    // A rejection is a completed review as well, so it also ends with 0.
    EXPECT_EQ(result.exit_code, 0);

    const auto requests = chats(server);
    // An assertion rather than an expectation, since the code below indexes into requests.
    ASSERT_EQ(requests.size(), c.replies.size());  // never a third call
    const Json first = requests[0]["body"];
    EXPECT_EQ(first["system_prompt"], REVIEWER_SYSTEM_PROMPT);
    EXPECT_EQ(first["max_output_tokens"], MAX_OUTPUT_TOKENS);
    EXPECT_EQ(first["temperature"], 0.0);
    const std::string prompt = first["input"];
    EXPECT_NE(prompt.find("+    return list(range(n + 1))"), std::string::npos) << prompt;  // the staged diff
    EXPECT_NE(prompt.find("[korvane] validation passed"), std::string::npos);

    const fs::path& dir = review_case.repository.attempt;
    const Json review = json::parse(files::read_text(dir / "review.json"));
    std::vector<std::string> keys;
    // The expected names are not in alphabetical order, so the comparison also pins the order in
    // which the fields are written to the file.
    for (auto it = review.begin(); it != review.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"approved", "reason", "findings", "model", "started_at", "ended_at",
                                              "wall_seconds"}));
    EXPECT_EQ(review["model"], "reviewer");
    // The log holds the last reply as the model gave it plus a newline, including the "Sure."
    // before the object in kApprove.
    EXPECT_EQ(files::read_text(dir / "reviewer-output.log"), c.replies.back() + "\n");
    EXPECT_TRUE(fs::exists(dir / "reviewer-response.json"));
    // With a single reply there was no adjudication, and requests[1] below would not exist.
    if (c.replies.size() == 1) {
      EXPECT_FALSE(fs::exists(dir / "reviewer-initial-response.json"));
      continue;
    }
    const Json second = requests[1]["body"];
    EXPECT_EQ(second["system_prompt"], ADJUDICATOR_SYSTEM_PROMPT);
    const std::string adjudication = second["input"];
    // The second prompt quotes the rejection from the first reply, with its findings as a JSON
    // array.
    EXPECT_NE(adjudication.find("Proposed reason: off by one\nProposed findings: [\"src/a.py: range(n + 1)\"]\n"),
              std::string::npos);
    // The first response holds the rejection, the last one the final verdict.
    EXPECT_NE(files::read_text(dir / "reviewer-initial-response.json").find("off by one"), std::string::npos);
    // This works because "off by one" is shared with neither final reason, so the initial file can
    // be shown to have been left alone by the second call.
    EXPECT_EQ(files::read_text(dir / "reviewer-initial-response.json").find(c.reason), std::string::npos);
    EXPECT_NE(files::read_text(dir / "reviewer-response.json").find(c.reason), std::string::npos);
  }
}

// The first case has no JSON at all; the second has an object whose "approved" is a string instead
// of a boolean. There the valid rejection before it must not serve as a fallback verdict.
TEST(Reviewer, RepliesWithoutAVerdictFail) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    // True only where the first reply parsed as a rejection, so that a second call was made.
    bool initial_written;
  };
  const std::vector<Case> cases = {
      {"first reply", {"Looks fine to me."}, false},
      {"adjudicating reply", {kReject, R"({"approved": "yes", "reason": "fine"})"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Review review_case(c.replies);
    // Bound outside the try block because the files are checked after the exception, while
    // review_case still keeps the directory alive.
    const StagedRepository& repository = review_case.repository;
    try {
      review_case.run("");
      ADD_FAILURE() << "reviewed";
    } catch (const InvalidArgument& error) {
      EXPECT_STREQ(error.what(), "reviewer output did not contain a valid review JSON object");
    }
    EXPECT_EQ(fs::exists(repository.attempt / "reviewer-initial-response.json"), c.initial_written);
    // A failed review leaves none of the final files, so a later reader cannot take a partial
    // result for a verdict.
    for (const char* name : {"reviewer-response.json", "reviewer-output.log", "review.json"}) {
      EXPECT_FALSE(fs::exists(repository.attempt / name)) << name;
    }
  }
}

TEST(Reviewer, AFailingDiffAndAnUnreachableServerRaise) {
  files::TemporaryDirectory not_a_repository;
  config::Config config;
  // A loopback address where this test starts no server.
  config.lmstudio.base_url = "http://127.0.0.1:9";
  OpenCodeReviewer reviewer(config, "reviewer");
  const fs::path nowhere = not_a_repository.path();
  const git::Checkout missing{nowhere, nowhere / ".git", nowhere / ".git", "main"};
  // The directory has no .git, so the diff fails.
  EXPECT_THROW(async::run_blocking(reviewer.run(missing, nowhere / "a", "G", task(), "")), CoreError);

  // Here the repository is real and the diff succeeds, which leaves the unreachable server as the
  // cause of the failure.
  StagedRepository repository;
  try {
    // Handlers are tried in order: InvalidArgument, the type thrown for a reply without a verdict,
    // fails the test before the handler for Error can accept it.
    async::run_blocking(reviewer.run(repository.checkout(), repository.attempt, "G", task(), ""));
    ADD_FAILURE() << "reviewed";
  } catch (const InvalidArgument&) {
    ADD_FAILURE() << "a backend failure is not a reply without a verdict";
  } catch (const Error&) {
  }
  EXPECT_FALSE(fs::exists(repository.attempt / "review.json"));
}

}  // namespace
}  // namespace korvane::reviewer
