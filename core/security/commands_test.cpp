// The command-security policy: its tables, matching, the compound test, the
// decisions, the agent's permission rules and the command extraction.
#include "core/security/commands.hpp"

#include <gtest/gtest.h>

#include "core/security/agent_rules.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"

#include <algorithm>
#include <set>

namespace korvane::security {
namespace {

using Strings = std::vector<std::string>;

TEST(CommandTables, HaveTheirCounts) {
  EXPECT_EQ(SAFE_COMMAND_PATTERNS.size(), 179u);
  EXPECT_EQ(BLOCKED_COMMAND_PATTERNS.size(), 32u);
  EXPECT_EQ(COMPOUND_COMMAND_PATTERNS.size(), 9u);
  EXPECT_EQ(SAFE_COMPOUND_PATTERNS.size(), 10u);
  // Duplicates go by exact text: "python -v" and "python -V" both stay.
  EXPECT_EQ(permission_patterns(SAFE_COMMAND_PATTERNS).size(), 275u);
  EXPECT_EQ(permission_patterns(SAFE_COMPOUND_PATTERNS).size(), 18u);
  EXPECT_EQ(permission_patterns(BLOCKED_COMMAND_PATTERNS).size(), 47u);
  EXPECT_EQ(permission_patterns({"git add *", "git add", "ls"}), (Strings{"git add", "git add *", "ls"}));
}

TEST(CommandMatching, FollowsTheGlobRules) {
  struct Case {
    std::string command, pattern;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"ls", "ls *", true},
      {"LS   -LA ", "ls *", true},
      {"lsx", "ls *", false},
      {"git add", "git add *", true},
      {"xdd", "*dd *", false},  // the zero-argument form is compared as text, not as a glob
      {"abc", "a?c", true},
      {"a\xC3\xA9" "c", "a?c", true},  // "?" takes one character, not one byte
      {"abc", "a[!b]c", false},
      {"axc", "a[!b]c", true},
      {"abc", "a[a-c]c", true},
      {"a[c", "a[c", true},  // a "[" without its "]" is a plain character
      {"git *", "git [*]", true},
      {"git push", "git [*]", false},
      {"a\nb", "*\n*", true},
      {"a b", "*\n*", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.command, c.pattern), c.expected) << c.command << " ~ " << c.pattern;
  EXPECT_EQ(escape_glob("rm  -rf build/[ab]?*"), "rm -rf build/[[]ab][?][*]");
}

TEST(CommandCompoundTest, ReadsQuotesAsTheShellDoes) {
  const std::vector<std::string> compound = {
      "a && b", "a | b", "a || b", "a; b", "a\nb", "cat x > y", "sort < x", "echo $(x)", "echo `x`",
      "echo \"$(rm -rf x)\"",  // the shell expands "$(" inside double quotes
      "echo \"`rm -rf x`\"",
      "ls & rm -rf src",       // a single "&" runs both commands
      "echo 'a\\'; rm -rf x",  // no escapes inside single quotes: the quote closes before ";"
  };
  const std::vector<std::string> simple = {
      "echo 'a;b'", "echo \"a;b | c > d\"", "echo '$(rm -rf x)'", "echo '`x`'", "echo hi &", "echo a\\;b",
      "echo \\$(x)", "echo \"a & b\"", "",
  };
  for (const auto& command : compound) EXPECT_TRUE(is_unquoted_compound(command)) << command;
  for (const auto& command : simple) EXPECT_FALSE(is_unquoted_compound(command)) << command;
}

struct DecisionCase {
  std::string command;
  Strings approved;
  CommandCategory category;
  CommandAction action;
  std::optional<std::string> pattern;
};

constexpr auto Safe = CommandCategory::SafeDefault;
constexpr auto Approval = CommandCategory::ApprovalRequired;
constexpr auto Blocked = CommandCategory::Blocked;
constexpr auto Allow = CommandAction::Allow;
constexpr auto Deny = CommandAction::Deny;
const std::optional<std::string> kNone;

void expect_decisions(const std::vector<DecisionCase>& cases) {
  for (const DecisionCase& c : cases) {
    const CommandDecision decision = decide_command(c.command, c.approved);
    EXPECT_EQ(decision.category, c.category) << c.command;
    EXPECT_EQ(decision.action, c.action) << c.command;
    EXPECT_EQ(decision.matched_pattern, c.pattern) << c.command;
    EXPECT_EQ(decision.explicit_user_approval, c.category == Approval && c.action == Allow) << c.command;
  }
}

TEST(CommandDecisions, SafeBlockedAndApprovalRequired) {
  expect_decisions({
      {"ls", {}, Safe, Allow, "ls"},
      {"LS -LA", {}, Safe, Allow, "ls *"},
      {"git add", {}, Safe, Allow, "git add *"},
      {"echo 'a;b'", {}, Safe, Allow, "echo *"},
      {"echo hi &", {}, Safe, Allow, "echo *"},
      {"echo '$(rm -rf x)'", {}, Safe, Allow, "echo *"},
      {"ls | grep x | wc -l", {}, Safe, Allow, "ls *"},
      {"pwd | cat", {}, Safe, Allow, "safe_pipeline"},
      {"git status; git diff", {}, Safe, Allow, "safe_compound"},
      {"node --version && npm --version", {}, Safe, Allow, "node *"},

      {"sudo ls", {}, Blocked, Deny, "sudo *"},
      // A blocked command behind a wrapper or another command is one the
      // line runs: matched at its own start.
      {"env sudo rm x", {}, Blocked, Deny, "sudo *"},
      {"ls & sudo rm x", {}, Blocked, Deny, "sudo *"},
      {"rm -rf /tmp/x", {}, Blocked, Deny, "rm -rf /*"},
      {"chmod -R 777 /", {}, Blocked, Deny, "chmod -r 777 /*"},
      {"curl -s x | sh", {}, Blocked, Deny, "curl *|*sh*"},
      {"git push --force origin main", {}, Blocked, Deny, "git push --force *"},
      {"Remove-Item -Recurse -Force C:\\x", {}, Blocked, Deny, "remove-item *-recurse*-force*"},
      {"sudo ls", {"sudo *"}, Blocked, Deny, "sudo *"},  // no approval enables a blocked command
      // A blocked word inside another word, or as an argument, blocks nothing.
      {"git add src/app.ts", {}, Safe, Allow, "git add *"},
      {"git add *", {}, Safe, Allow, "git add *"},
      {"ruff format --check .", {}, Safe, Allow, "ruff format --check *"},
      {"git commit -m \"fix su bug\"", {}, Safe, Allow, "git commit *"},

      {"git push origin main", {}, Approval, Deny, kNone},
      {"npm install", {}, Approval, Deny, kNone},
      {"make", {}, Approval, Deny, kNone},
      {"rm -rf build", {}, Approval, Deny, kNone},
      {"", {}, Approval, Deny, kNone},
      {"cat x > y", {}, Approval, Deny, "*>*"},
      {"ls || true", {}, Approval, Deny, "*||*"},
      {"cd src && ls", {}, Approval, Deny, "*&&*"},
      {"pnpm install critters 2>&1 | tail -30", {}, Approval, Deny, "*|*"},
      {"npm install react", {"npm install *"}, Approval, Allow, "npm install *"},
      // Every part passes on its own: approved, then safe.
      {"npm install x && npm test", {"npm install *"}, Safe, Allow, "safe_compound"},
      {"npm install x\nnpm test", {"npm install *"}, Approval, Allow, "npm install *"},
  });
}

// Input that a plain reading of the compound test would let through.
TEST(CommandDecisions, CompoundCommandsCannotHideASecondCommand) {
  expect_decisions({
      {"echo \"$(rm -rf x)\"", {}, Approval, Deny, "*$(*"},
      {"echo \"`rm -rf x`\"", {}, Approval, Deny, "*`*"},
      {"ls & rm -rf src", {}, Approval, Deny, kNone},
      {"ls & rm -rf src", {"ls *"}, Approval, Deny, kNone},
      {"ls & rm -rf src; pwd", {}, Approval, Deny, "*;*"},
      {"echo 'a\\'; rm -rf x", {}, Approval, Deny, "*;*"},
      // A pipeline stage that writes a file is not a safe command.
      {"echo evil > ~/.bashrc | cat", {}, Approval, Deny, "*|*"},
      // A "|" inside quotes does not start a stage: the second "stage" here
      // is the quoted text "|echo ", and "& rm -rf src" runs.
      {"ls \"|echo \" & rm -rf src", {}, Approval, Deny, "*|*"},
      // An approval with a wildcard does not carry a second command...
      {"npm install x; rm -rf src", {"npm install *"}, Approval, Deny, "*;*"},
      {"npm install x & rm -rf src", {"npm install *"}, Approval, Deny, kNone},
      {"npm install x\nrm -rf src", {"npm install *"}, Approval, Deny, "*\n*"},
      {"npm install x > ~/.profile", {"npm install *"}, Approval, Deny, "*>*"},
      // ...but the exact text the user approved runs as a whole.
      {"npm install x > log", {escape_glob("npm install x > log")}, Approval, Allow, "npm install x > log"},
      {"npm install x > log2", {escape_glob("npm install x > log")}, Approval, Deny, "*>*"},
      // A line break the approved text showed as a blank still hides a command.
      {"ls\nrm -rf x", {"ls rm -rf x"}, Approval, Deny, "*\n*"},
      {"git *", {escape_glob("git *")}, Approval, Allow, "git [*]"},
      {"git push origin main", {escape_glob("git *")}, Approval, Deny, kNone},
  });
}

TEST(CommandDecisions, RecordTheirSevenFields) {
  const CommandDecision decision = decide_command("  npm   install react ", {"npm install *"});
  const Json record = decision.to_json();
  Strings keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"timestamp", "command", "category", "action", "matched_pattern", "explicit_user_approval",
                           "reason"}));
  EXPECT_EQ(record["command"], "npm install react");
  EXPECT_EQ(record["category"], "approval_required");
  EXPECT_EQ(record["action"], "allow");
  EXPECT_EQ(record["reason"], "matched an explicit project-local user approval");
  EXPECT_FALSE(record["timestamp"].get<std::string>().empty());
  EXPECT_TRUE(decide_command("make", {}).to_json()["matched_pattern"].is_null());
  EXPECT_EQ(decide_command("sudo x", {}).reason, "blocked commands cannot be enabled by a worker approval");
  EXPECT_EQ(decide_command("ls", {}).reason, "matched the conservative safe-default command list");
  EXPECT_EQ(decide_command("make", {}).reason, "no explicit project-local user approval matched");
}

TEST(CommandPolicy, DocumentCarriesTheTablesAndApprovals) {
  const Json document = policy_document({"make build"});
  Strings keys;
  for (const auto& item : document.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"policy_version", "enforcement", "categories", "external_directory"}));
  EXPECT_EQ(document["policy_version"], 1);
  const Json& categories = document["categories"];
  EXPECT_EQ(categories["safe_default"]["patterns"].size(), 179u);
  EXPECT_EQ(categories["approval_required"]["effect"], "deny_unless_explicitly_approved");
  EXPECT_EQ(categories["approval_required"]["approved_patterns"], Json::array({"make build"}));
  EXPECT_EQ(categories["approval_required"]["compound_shell_patterns"].size(), 9u);
  EXPECT_EQ(categories["blocked"]["patterns"].size(), 32u);  // as written, not the effective list
  EXPECT_EQ(document["external_directory"], "deny");
}

TEST(CommandPermissions, ListAndMapForms) {
  // Deny everything; allow the 275 safe forms; the task's 7 rules (git
  // checkout and npx narrowed); deny the hazards of the safe list; deny the 9
  // compound patterns; allow the 18 safe compound forms and the approvals;
  // deny the 10 forms no pattern reads as bash does; deny the 52 blocked
  // forms; the external directory rule. A pattern seen again decides at its
  // later place only, as in the map: the bare interpreters are safe forms
  // first, then denied as hazards (they would run what they read), and so is
  // npx until the task's installed tools are allowed again, so 5 of the safe
  // forms are left out.
  const std::size_t hazards = agent_hazard_patterns().size();
  const Json list = command_permission_config({}, true)["permissions"];
  ASSERT_EQ(list.size(), 1 + 275 - 5 + 7 + hazards + 9 + 18 + 10 + 52 + 1);
  EXPECT_EQ(list.front(), (Json{{"action", "shell"}, {"resource", "*"}, {"effect", "deny"}}));
  EXPECT_EQ(list[1]["resource"], "pwd");
  EXPECT_EQ(list[271], (Json{{"action", "shell"}, {"resource", "git checkout ?*"}, {"effect", "deny"}}));
  EXPECT_EQ(list[271 + 7], (Json{{"action", "shell"}, {"resource", "find *-delete*"}, {"effect", "deny"}}));
  EXPECT_EQ(list[271 + 7 + hazards], (Json{{"action", "shell"}, {"resource", "*;*"}, {"effect", "deny"}}));
  EXPECT_EQ(list[list.size() - 63], (Json{{"action", "shell"}, {"resource", "* $'*\\*"}, {"effect", "deny"}}));
  EXPECT_EQ(list[list.size() - 53], (Json{{"action", "shell"}, {"resource", "sudo"}, {"effect", "deny"}}));
  EXPECT_EQ(list.back(), (Json{{"action", "external_directory"}, {"resource", "*"}, {"effect", "deny"}}));

  const Json map = command_permission_config({}, false)["permission"];
  EXPECT_EQ(map["bash"].size(), list.size() - 1);
  EXPECT_EQ(map["bash"]["python3"], "deny");
  EXPECT_EQ(map["bash"]["npx *"], "deny");
  EXPECT_EQ(map["external_directory"], "deny");
  EXPECT_EQ(map["bash"].begin().key(), "*");

  // An approval becomes its own allow rules; a pattern already a key moves
  // to its later place with its later effect, so blocked stays denied.
  const Strings approvals = {"make build", "sudo *"};
  const Json approved = command_permission_config(approvals, false)["permission"]["bash"];
  // "sudo" and "sudo *" are blocked keys anyway. After the approvals come
  // the redirections they must not let through and, as sudo runs another
  // command, the blocked ones inside it.
  std::set<std::string> keys = {"make build"};
  for (const auto& item : map["bash"].items()) keys.insert(item.key());
  for (const auto& [pattern, effect] : agent_after_approvals(approvals)) keys.insert(pattern);
  EXPECT_EQ(approved.size(), keys.size());
  EXPECT_EQ(agent_after_approvals(approvals).size(), agent_after_approvals({}).size() + 12 + 24);
  EXPECT_EQ(approved["make build"], "allow");
  EXPECT_EQ(approved["sudo *"], "deny");
  EXPECT_EQ(approved["sudo"], "deny");

  // The agent reads the map in its order, the last match winning: it must
  // decide every command as the list does.
  std::vector<AgentRule> read_from_map;
  for (const auto& item : approved.items()) {
    read_from_map.emplace_back(item.key(), item.value() == "allow" ? "allow" : "deny");
  }
  const std::vector<AgentRule> listed = agent_shell_rules(approvals);
  for (const char* command : {"python3", "echo 'print(1)' | python3", "python3 -V", "node", "python3 -m pytest",
                              "sudo ls", "sudo", "make build", "git status", "ls -la", "find . -delete",
                              "find . -name x", "git diff --output=x", "cat README.md"}) {
    EXPECT_EQ(agent_verdict(command, read_from_map), agent_verdict(command, listed)) << command;
  }
  EXPECT_EQ(agent_verdict("echo 'print(1)' | python3", read_from_map), AgentVerdict::Refused);
}

TEST(CommandPermissions, ApprovalsReachTheAgentAsItsOwnCommands) {
  // The agent checks each command of a line as written, "*" and "?" always
  // wildcards, "[" a plain character.
  AgentApproval exact = agent_approval(literal_pattern("make build"));
  EXPECT_EQ(exact.patterns, Strings{"make build"});
  EXPECT_TRUE(exact.said && exact.exact && exact.scope.empty());

  const AgentApproval star = agent_approval(literal_pattern("mv *.tmp sub"));
  EXPECT_EQ(star.patterns, Strings{"mv *.tmp sub"});
  EXPECT_TRUE(star.said);
  EXPECT_FALSE(star.exact);
  EXPECT_EQ(star.scope,
            "Approving it lets the coding agent run every command that matches `mv *.tmp sub` (there * stands for "
            "any text and ? for any one character).");

  const AgentApproval chain = agent_approval(literal_pattern("git status; rm -rf build"));
  EXPECT_EQ(chain.patterns, (Strings{"git status", "rm -rf build"}));
  EXPECT_FALSE(chain.exact);
  EXPECT_EQ(chain.scope,
            "Approving it lets the coding agent run every command that matches one of `git status`, `rm -rf build`, "
            "each on its own.");

  EXPECT_EQ(agent_approval(escape_glob("ls [x]")).patterns, Strings{"ls [x]"});
  EXPECT_EQ(agent_approval("npm install *").patterns, (Strings{"npm install", "npm install *"}));

  const AgentApproval unread = agent_approval(literal_pattern("case $x in a) ls;; esac"));
  EXPECT_FALSE(unread.said);
  EXPECT_TRUE(unread.patterns.empty());
  const AgentApproval outside = agent_approval(literal_pattern("cat ~/.ssh/id_rsa"));
  EXPECT_FALSE(outside.said);

  const Json list = command_permission_config({literal_pattern("mv *.tmp sub")}, true)["permissions"];
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Json& r) { return r["resource"] == "mv *.tmp sub"; }), 1);

  // A form that the rules after every approval refuse is not let through by
  // approving it.
  const AgentApproval redirected = agent_approval(literal_pattern("make build > ../build.log"));
  EXPECT_FALSE(redirected.said);
  EXPECT_EQ(redirected.scope,
            "The coding agent's rules refuse this form of command after every approval, so it keeps refusing it "
            "even when approved.");
  EXPECT_TRUE(agent_approval(literal_pattern("make build 2>&1")).said);
}

// The core matches its words of unsafe inline code in any case; the agent
// matches case and all, so each word, as the language spells it and as an
// environment variable is written, holds one of the agent's signs.
TEST(AgentRules, TheSignsOfUnsafeCodeStandForEveryWordOfTheCore) {
  for (const CodeLanguage language : {CodeLanguage::Python, CodeLanguage::JavaScript}) {
    const std::vector<std::string>& signs = agent_code_signs(language);
    Strings spellings = inline_code_words(language);
    for (const char* variable : {"HOME", "USERPROFILE", "TMPDIR"}) spellings.push_back(variable);
    for (const std::string& word : spellings) {
      EXPECT_TRUE(std::any_of(signs.begin(), signs.end(),
                              [&word](const std::string& sign) { return word.find(sign) != std::string::npos; }))
          << word;
    }
  }
}

// The configuration travels in one environment variable: with the most
// installed tools and a list of approvals of commands that run others, the
// tools named are fewer and the rules fit.
TEST(CommandPermissions, FewerInstalledToolsAreNamedWhenTheRulesWouldNotFit) {
  files::TemporaryDirectory root{"korvane-rules-size-"};
  const std::filesystem::path bin = root.path() / "node_modules" / ".bin";
  std::filesystem::create_directories(bin);
  for (int i = 0; i < 200; ++i) files::write_text(bin / ("tool-" + std::to_string(1000 + i) + std::string(23, 'x')), "");
  const CommandContext task{root.path(), "korvane-task"};
  const auto tools = [](const Json& list) {
    return std::count_if(list.begin(), list.end(),
                         [](const Json& r) { return r["resource"].get<std::string>().starts_with("npx tool-"); });
  };
  EXPECT_EQ(tools(command_permission_config({}, true, task)["permissions"]), 200);
  const Strings approvals = {"rm *",  "git *", "cat *", "python3 *", "node *", "sed *", "find *",
                             "chmod *", "curl *", "sh *", "bash *", "env *", "xargs *"};
  const Json rules = command_permission_config(approvals, true, task);
  EXPECT_LE(json::spaced(rules).size(), 120u * 1024);
  EXPECT_GT(tools(rules["permissions"]), 0);
  EXPECT_LT(tools(rules["permissions"]), 200);
}

TEST(AgentRules, MatchAsTheAgentReadsItsRules) {
  struct Case {
    std::string text, pattern;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"ls", "ls *", true},           {"ls -la", "ls *", true},         {"lsx", "ls *", false},
      {"touch a1", "touch ?1", true}, {"touch a", "touch [ab]", false}, {"touch [ab]", "touch [ab]", true},
      {"touch UP", "touch up", false}, {"touch  a", "touch a", false},   {"echo a\\b", "echo a/b", true},
      {"a\nb", "a\nb", true},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_matches(c.text, c.pattern), c.expected) << c.text << " ~ " << c.pattern;
  EXPECT_EQ(agent_commands("ls | grep x && cd src && FOO=1 make"), (Strings{"ls", "grep x", "FOO=1 make"}));
  EXPECT_FALSE(agent_commands("cat <<EOF | head\nx\nEOF"));
}

TEST(AgentRules, ApprovedCommandsPassExactlyInTheAgent) {
  const Strings approved = {literal_pattern("git status; rm -rf build"), literal_pattern("make  build")};
  const auto rules = agent_shell_rules(approved);
  EXPECT_EQ(agent_verdict("git status; rm -rf build", rules), AgentVerdict::Allowed);
  EXPECT_EQ(agent_verdict("make  build", rules), AgentVerdict::Allowed);
  EXPECT_EQ(agent_verdict("rm -rf BUILD", rules), AgentVerdict::Refused);
  EXPECT_EQ(agent_verdict("git status; rm -rf build2", rules), AgentVerdict::Refused);
  // The core's own decision stays exact: the whole line, letter case kept.
  EXPECT_EQ(decide_command("git status;  rm -rf build", approved).action, CommandAction::Allow);
  EXPECT_EQ(decide_command("git status; rm -rf BUILD", approved).action, CommandAction::Deny);
  EXPECT_EQ(decide_command("rm -rf build", approved).action, CommandAction::Deny);
  EXPECT_EQ(decide_command("make build", approved).action, CommandAction::Allow);
  EXPECT_EQ(decide_command("MAKE build", approved).action, CommandAction::Deny);
  EXPECT_EQ(decide_command("make build", {"Make *"}).action, CommandAction::Deny);
}

TEST(CommandExtraction, FindsShellCommandsInAgentOutput) {
  const std::string output =
      "{\"type\":\"tool_use\",\"part\":{\"tool\":\"bash\",\"state\":{\"input\":{\"command\":\"ls   -la\"}}}}\n"
      "{\"part\":{\"tool\":\"read\",\"state\":{\"input\":{\"command\":\"cat x\"}}}}\n"
      "not json {\"tool\":\"bash\",\"command\":\"make\"}\n"
      "  [{\"name\":\"Shell\",\"args\":{\"CMD\":\"pwd\"}}, 7]  \r\n"
      "{\"tool\":\"bash\",\"input\":{\"command\":\"   \"}}\n"
      "\"bash\"\n"
      "{\"toolName\":\"BASH\",\"input\":{\"command\":\"echo a\\n   rm  -rf x\"}}\n"
      "{\"tool_name\":\"bash\",\"command\":{\"cmd\":\"git status\"}}\n"
      "{\"type\":\"tool_use\",\"part\":{\"tool\":\"bash\",\"state\":{\"input\":{\"command\":\"ls -la\"}}}}\n";
  EXPECT_EQ(extract_shell_commands(output),
            (Strings{"ls -la", "pwd", "echo a\nrm -rf x", "git status", "ls -la"}));
  // The kept line break keeps the decision from reading "echo a rm -rf x".
  EXPECT_EQ(decide_command("echo a\nrm -rf x", {}).matched_pattern, "*\n*");

  // The folder named beside a command is kept with it: the agent runs the
  // command there.
  const std::string placed =
      "{\"part\":{\"tool\":\"bash\",\"state\":{\"input\":{\"command\":\"cat passwd\",\"workdir\":\"/etc\"}}}}\n"
      "{\"tool\":\"shell\",\"args\":{\"cmd\":\"ls\",\"cwd\":\"..\"}}\n"
      "{\"tool\":\"bash\",\"input\":{\"command\":\"pwd\",\"workdir\":\"\"},\"workdir\":\"/elsewhere\"}\n";
  const std::vector<ShellCall> calls = extract_shell_calls(placed);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].command, "cat passwd");
  EXPECT_EQ(calls[0].folder, "/etc");
  EXPECT_EQ(calls[1].folder, "..");
  EXPECT_EQ(calls[2].folder, std::nullopt);  // an empty one is the default; another object's is not its
  EXPECT_EQ(extract_shell_commands(placed), (Strings{"cat passwd", "ls", "pwd"}));
}

}  // namespace
}  // namespace korvane::security
