// The command approval broker over a live approved list, with a recording
// announcement and a fake configuration writer in a real temporary folder.
#include "core/security/approvals.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/security/commands.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"

namespace korvane::security {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class ApprovalBroker : public ::testing::Test {
 protected:
  struct Write {
    fs::path file;
    Strings commands;
  };

  CommandApprovalBroker make_broker() {
    return CommandApprovalBroker(
        root_.path(), approved_, "run-1",
        [this](const ApprovalRequest& request) {
          announced_.push_back(request.request_id);
          if (notify_fails_) throw std::runtime_error("the bridge is gone");
        },
        [this](const fs::path& file, const Strings& commands) {
          writes_.push_back({file, commands});
          if (writer_fails_) throw PermissionError("korvane.toml cannot be written.");
          if (writer_creates_file_) files::write_text(file, "[worker.command_security]\n");
        });
  }

  files::TemporaryDirectory root_;
  Strings approved_;
  Strings announced_;
  std::vector<Write> writes_;
  bool notify_fails_ = false;
  bool writer_fails_ = false;
  bool writer_creates_file_ = true;
};

TEST_F(ApprovalBroker, AsksOnlyAboutRefusableCommandsAndOnlyOnce) {
  CommandApprovalBroker broker = make_broker();
  for (const char* command : {"", "   ", "*", "**", "sudo ls", "ls -la", "git status"}) {
    EXPECT_FALSE(broker.request(command, "t1")) << command;
  }
  const auto first = broker.request("npm   install ", "t1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->command, "npm install");
  EXPECT_EQ(first->task_id, "t1");
  EXPECT_EQ(first->run_id, "run-1");
  EXPECT_EQ(first->reason, "no explicit project-local user approval matched");
  EXPECT_EQ(first->request_id.size(), 32u);
  EXPECT_EQ(first->request_id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A second task refused the same command while the question is open.
  EXPECT_FALSE(broker.request("npm install", "t2"));
  const auto second = broker.request("make build", "t2");
  ASSERT_TRUE(second);
  EXPECT_NE(second->request_id, first->request_id);
  EXPECT_EQ(announced_, (Strings{first->request_id, second->request_id}));
  const auto open = broker.snapshot();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].command, "npm install");
  EXPECT_EQ(open[1].command, "make build");

  Strings keys;
  const Json fields = first->as_dict();
  for (const auto& item : fields.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"request_id", "command", "task_id", "run_id", "requested_at", "reason"}));
}

TEST_F(ApprovalBroker, AnswersChangeTheLivePolicy) {
  struct Case {
    ApprovalDecision decision;
    bool approved, remembered, file_created;
  };
  for (const Case c : {Case{ApprovalDecision::Once, true, false, false}, Case{ApprovalDecision::Always, true, true, true},
                       Case{ApprovalDecision::Deny, false, false, false}}) {
    SCOPED_TRACE(std::string(to_text(c.decision)));
    approved_.clear();
    writes_.clear();
    fs::remove(root_.path() / "korvane.toml");
    CommandApprovalBroker broker = make_broker();
    const auto asked = broker.request("make build", "t1");
    ASSERT_TRUE(asked);

    const ApprovalOutcome outcome = broker.resolve(asked->request_id, c.decision);
    EXPECT_EQ(outcome.request.request_id, asked->request_id);
    EXPECT_EQ(outcome.decision, c.decision);
    EXPECT_EQ(outcome.approved, c.approved);
    EXPECT_EQ(outcome.remembered, c.remembered);
    EXPECT_TRUE(broker.snapshot().empty());
    ASSERT_EQ(broker.history().size(), 1u);

    const CommandDecision now = decide_command("make build", approved_);
    EXPECT_EQ(now.action, c.approved ? CommandAction::Allow : CommandAction::Deny);
    EXPECT_EQ(now.explicit_user_approval, c.approved);
    EXPECT_EQ(approved_, c.approved ? Strings{"make build"} : Strings{});
    // Allowed now, so nothing to ask; after "deny" the next refusal asks again.
    EXPECT_EQ(broker.request("make build", "t1").has_value(), !c.approved);

    const Strings notes = broker.context_for("t1");
    EXPECT_EQ(notes, c.approved ? Strings{"The user has approved the command `make build`. It is allowed now; run it "
                                          "if the task still needs it."}
                                : Strings{});
    EXPECT_TRUE(broker.context_for("t2").empty());

    const fs::path file = root_.path() / "korvane.toml";
    ASSERT_EQ(writes_.size(), c.remembered ? 1u : 0u);
    if (c.remembered) {
      EXPECT_EQ(writes_[0].file, file);
      EXPECT_EQ(writes_[0].commands, Strings{"make build"});
      EXPECT_EQ(outcome.config_path, file.string());
      EXPECT_EQ(outcome.to_json()["config_path"], file.string());
    } else {
      EXPECT_FALSE(outcome.config_path);
      EXPECT_TRUE(outcome.to_json()["config_path"].is_null());
    }
    EXPECT_EQ(fs::exists(file), c.file_created);
  }
}

TEST_F(ApprovalBroker, RemembersTheApprovedTextNotAPattern) {
  CommandApprovalBroker broker = make_broker();
  const auto asked = broker.request("git  *", "t1");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->command, "git *");
  // What the agent will be allowed is wider than the text: the request says so.
  EXPECT_EQ(asked->reason,
            "no explicit project-local user approval matched. Approving it lets the coding agent run every command "
            "that matches `git  *` (there * stands for any text and ? for any one character).");
  broker.resolve(asked->request_id, ApprovalDecision::Always);
  // The text as the agent ran it, so that its rule matches the agent's next
  // identical command.
  EXPECT_EQ(approved_, Strings{"git  [*]"});
  ASSERT_EQ(writes_.size(), 1u);
  EXPECT_EQ(writes_[0].commands, Strings{"git  [*]"});

  EXPECT_EQ(decide_command("git *", approved_).action, CommandAction::Allow);
  EXPECT_EQ(decide_command("git push origin main", approved_).action, CommandAction::Deny);
  EXPECT_FALSE(broker.request("git  *", "t2"));
  EXPECT_TRUE(broker.request("git push origin main", "t2"));
  // Spelt with other blanks the agent's rule does not match it: asked again.
  EXPECT_TRUE(broker.request("git *", "t2"));
}

TEST_F(ApprovalBroker, TellsTheAgentItIsAllowedOnlyWhenItsRulesAllowIt) {
  CommandApprovalBroker broker = make_broker();
  struct Case {
    std::string command;
    bool note;
  };
  for (const Case& c : {Case{"make build", true}, Case{"git status; rm -rf build", true},
                        Case{"cat ~/.ssh/id_rsa", false}, Case{"case $x in a) rm x;; esac", false}}) {
    const auto asked = broker.request(c.command, c.command);
    ASSERT_TRUE(asked) << c.command;
    const ApprovalOutcome outcome = broker.resolve(asked->request_id, ApprovalDecision::Once);
    EXPECT_TRUE(outcome.approved);
    EXPECT_EQ(broker.context_for(c.command).size(), c.note ? 1u : 0u) << c.command;
    // The core itself allows what was approved.
    EXPECT_EQ(decide_command(c.command, approved_).action, CommandAction::Allow) << c.command;
  }
}

TEST_F(ApprovalBroker, AsksAboutSafeCommandsTheAgentsRulesRefuse) {
  CommandApprovalBroker broker = make_broker();
  const std::string command = "find . -name '*.py' -exec grep -n x {} +";
  ASSERT_EQ(decide_command(command, approved_).action, CommandAction::Allow);
  const auto asked = broker.request(command, "t1");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->reason.rfind("the coding agent's own shell rules refused it", 0), 0u) << asked->reason;
  broker.resolve(asked->request_id, ApprovalDecision::Once);
  EXPECT_EQ(broker.context_for("t1").size(), 1u);
  EXPECT_FALSE(broker.request(command, "t1"));
}

TEST_F(ApprovalBroker, ReportsAFileOnlyWhenItExists) {
  writer_creates_file_ = false;
  CommandApprovalBroker broker = make_broker();
  const auto asked = broker.request("make build", "t1");
  ASSERT_TRUE(asked);
  EXPECT_FALSE(broker.resolve(asked->request_id, ApprovalDecision::Always).config_path);
  // An approval already in an existing file writes nothing there but still
  // names the file.
  files::write_text(root_.path() / "korvane.toml", "");
  EXPECT_EQ(broker.remember_approval(root_.path(), "make build"), root_.path() / "korvane.toml");
}

TEST_F(ApprovalBroker, RefusesUnknownAndAnsweredRequests) {
  CommandApprovalBroker broker = make_broker();
  const auto asked = broker.request("make build", "t1");
  ASSERT_TRUE(asked);
  broker.resolve(asked->request_id, ApprovalDecision::Deny);
  for (const std::string& id : {asked->request_id, std::string("0123")}) {
    try {
      broker.resolve(id, ApprovalDecision::Once);
      ADD_FAILURE() << "resolved " << id;
    } catch (const NotFoundError& error) {
      EXPECT_STREQ(error.what(), ("No command approval is waiting for an answer: " + id).c_str());
    }
  }
  EXPECT_EQ(broker.history().size(), 1u);
  EXPECT_TRUE(approved_.empty());
}

TEST_F(ApprovalBroker, EndsItsOpenQuestionsWithTheRunAsDenialsNobodyGave) {
  CommandApprovalBroker broker = make_broker();
  const auto answered = broker.request("make build", "t1");
  const auto first = broker.request("npm install", "t1");
  const auto second = broker.request("make deploy", "t2");
  ASSERT_TRUE(answered && first && second);
  broker.resolve(answered->request_id, ApprovalDecision::Once);

  const std::vector<ApprovalOutcome> ended = broker.end_pending();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].request.request_id, first->request_id);
  EXPECT_EQ(ended[1].request.request_id, second->request_id);
  EXPECT_EQ(ended[1].to_json(), (Json{{"request", second->as_dict()},
                                      {"decision", "deny"},
                                      {"approved", false},
                                      {"remembered", false},
                                      {"config_path", nullptr}}));
  // Nothing waits any more, nothing more is allowed, and nobody answered.
  EXPECT_TRUE(broker.snapshot().empty());
  EXPECT_THROW(broker.resolve(first->request_id, ApprovalDecision::Always), NotFoundError);
  EXPECT_EQ(approved_, Strings{"make build"});
  EXPECT_TRUE(writes_.empty());
  EXPECT_EQ(broker.history().size(), 1u);
  EXPECT_TRUE(broker.context_for("t2").empty());
  EXPECT_TRUE(broker.end_pending().empty());
}

TEST_F(ApprovalBroker, SurvivesAFailingAnnouncementButNotAFailingWrite) {
  notify_fails_ = true;
  writer_fails_ = true;
  CommandApprovalBroker broker = make_broker();
  const auto asked = broker.request("make build", "t1");
  ASSERT_TRUE(asked);  // the announcement failed; the request stands
  EXPECT_EQ(broker.snapshot().size(), 1u);

  EXPECT_THROW(broker.resolve(asked->request_id, ApprovalDecision::Always), PermissionError);
  // The answer was taken and the live policy holds the command, but nothing
  // was recorded as an outcome or a note.
  EXPECT_TRUE(broker.snapshot().empty());
  EXPECT_EQ(approved_, Strings{"make build"});
  EXPECT_TRUE(broker.history().empty());
  EXPECT_TRUE(broker.context_for("t1").empty());
}

TEST(ApprovalDecisions, ReadTheirThreeWords) {
  EXPECT_EQ(parse_approval_decision("once"), ApprovalDecision::Once);
  EXPECT_EQ(parse_approval_decision("always"), ApprovalDecision::Always);
  EXPECT_EQ(parse_approval_decision("deny"), ApprovalDecision::Deny);
  EXPECT_FALSE(parse_approval_decision("Once"));
  EXPECT_FALSE(parse_approval_decision(""));
}

}  // namespace
}  // namespace korvane::security
