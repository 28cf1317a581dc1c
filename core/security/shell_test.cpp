// The shell reader: what bash runs for a line, word by word, and what it
// refuses to read. The readings here agree with bash itself (the probe test
// in tests/security runs the policy's cases through bash).
#include "core/security/shell.hpp"

#include <gtest/gtest.h>

#include "core/support/text.hpp"

namespace korvane::security::shell {
namespace {

// "[w1|w2] [w3]": each command's words (values), assignments as "=x", and
// redirections as "fd op target".
std::string commands_of(const Line& line) {
  std::vector<std::string> out;
  for (const Command& command : line.commands) {
    std::vector<std::string> parts;
    for (const Word& word : command.assignments) parts.push_back("=" + word.value);
    for (const Word& word : command.words) parts.push_back(word.value);
    for (const Redirection& r : command.redirections) parts.push_back(r.fd + r.op + " " + r.target.value);
    out.push_back("[" + text::join(parts, "|") + "]");
  }
  return text::join(out, " ");
}

// A line and the commands bash runs for it, as `commands_of` writes them.
struct ReadingCase {
  std::string line;
  std::string commands;
};

void expect_readings(const std::vector<ReadingCase>& cases) {
  for (const ReadingCase& c : cases) {
    const Line line = read(c.line);
    ASSERT_TRUE(line.readable) << c.line << ": " << line.problem;
    EXPECT_EQ(commands_of(line), c.commands) << c.line;
  }
}

TEST(ShellReading, SplitsCommandsAsBashDoes) {
  const std::vector<ReadingCase> cases = {
      {"ls -la", "[ls|-la]"},
      {"echo 'a;b' \"c|d\" e\\;f", "[echo|a;b|c|d|e;f]"},
      // $'...' holds an escaped quote: the ";" after it separates commands.
      {"echo $'\\'' ; rm -rf src ; echo $'\\''", "[echo|'] [rm|-rf|src] [echo|']"},
      {"echo $'\\'' && rm -rf src", "[echo|'] [rm|-rf|src]"},
      {"echo $'a\\x41\\101\\u002f\\xe9\\q\\\\'", "[echo|aAA/\xE9\\q\\]"},
      // In double quotes a backquote's \" is a quote of the command it runs.
      {"echo \"`echo \\\"a  b\\\"`\"", "[echo|`echo \\\"a  b\\\"`] [echo|a  b]"},
      // Process substitutions anywhere in a word, after digits too.
      {"echo a=<(ls) 2>(wc)", "[echo|a=<(ls)|2>(wc)] [ls] [wc]"},
      // A quote after "#" is inside the comment; the next line is a command.
      {"ls # it's\nrm -rf src # it's", "[ls] [rm|-rf|src]"},
      {"echo a#b", "[echo|a#b]"},
      {"echo \"$(rm -rf x)\" `touch y`", "[echo|$(rm -rf x)|`touch y`] [rm|-rf|x] [touch|y]"},
      {"cat <(curl x) >(wc)", "[cat|<(curl x)|>(wc)] [curl|x] [wc]"},
      {"x=$(rm a) FOO=1 ls", "[=x=$(rm a)|=FOO=1|ls] [rm|a]"},
      {"ls | cat >/dev/n>/dev/nullull", "[ls] [cat|> /dev/n|> /dev/nullull]"},
      {"2>/dev/null ls 2>&1 >out", "[ls|2> /dev/null|2>& 1|> out]"},
      {"(cd src && ls) ; { pwd; }", "[cd|src] [ls] [pwd]"},
      {"for f in a b; do echo $f; done", "[echo|$f]"},
      {"if true; then ls; elif false; then pwd; else df; fi", "[true] [ls] [false] [pwd] [df]"},
      {"while read l; do echo $l; done < f", "[read|l] [echo|$l]"},
      {"cat <<EOF\n$(rm x)\nEOF\nls", "[cat|<< EOF] [rm|x] [ls]"},
      {"cat <<'EOF'\n$(rm x)\nEOF", "[cat|<< EOF]"},
      {"echo a \\\n b", "[echo|a|b]"},
      {"! ls && pwd || df &", "[ls] [pwd] [df]"},
      {"find . -exec grep -n x {} \\;", "[find|.|-exec|grep|-n|x|{}|;]"},
  };
  expect_readings(cases);
}

TEST(ShellReading, RefusesWhatItCannotRead) {
  for (const char* line :
       {"echo 'open", "echo \"open", "echo $(ls", "case $x in a) ls;; esac", "f() { ls; }", "function f { ls; }",
        "(( x = 1 ))", "[[ -f x ]]", "echo @(a|b)", "a=(1 2)", "ls;;", "| ls", "ls &&", "{ ls }", "echo \\$(x)",
        "for ((i=0;i<2;i++)); do ls; done", "select x in a; do ls; done",
        // What bash makes of these cannot be told for sure: a NUL ends the
        // argument, control characters are bash's own quoting marks too,
        // \u beyond ASCII depends on the locale, $"..." on a message
        // catalogue; inside ${...} and $((...)) bash pairs quotes its own way.
        "echo $'a\\0b'", "echo $'\\x00'b", "echo $'\\c@'", "echo $'\\400'", "echo $'\\u0000'", "echo $'\\u00e9'",
        "echo $'\\001'", "echo $'\\x01'", "echo $'\\x7f'", "echo $'\\177'", "echo $'\\u001b'", "echo $'\\e'",
        "echo $'\\t'", "echo $'a\\nb'",
        "echo $'\\c\\\\' ; rm -rf src ; echo '",
        "echo $\"text\"", "echo $[1+2]", "echo ${x:-'a'}", "echo \"${x:-$'}'}\"", "echo $(( ')' ))",
        "echo \"`echo \\\"'\\\" ; rm -rf src ; '`\""}) {
    EXPECT_FALSE(read(line).readable) << line;
  }
  EXPECT_FALSE(read(std::string("ls\0; rm -rf src", 15)).readable);
  // Nested deeper than the reader follows.
  std::string deep = "ls";
  for (int i = 0; i < 40; ++i) deep = "echo $(" + deep + ")";
  EXPECT_FALSE(read(deep).readable);
  // What is not read is still told apart by its operators outside quotes,
  // a $'...' string ending where bash ends it.
  EXPECT_TRUE(looks_compound("echo $'\\c\\\\' ; rm -rf src ; echo '"));
  EXPECT_TRUE(looks_compound("echo $'\\'' ; rm -rf src"));
  EXPECT_FALSE(looks_compound("echo $'a;\\'b' \"c|d\" 'e>f'"));
}

TEST(ShellReading, MarksWordsWhoseValueIsKnownOnlyWhenRun) {
  const Line line = read("ls *.py ~/x '~/y' $HOME \"$(pwd)\" {} '*' {$HOME,x}");
  ASSERT_TRUE(line.readable);
  const std::vector<Word>& words = line.commands.front().words;
  ASSERT_EQ(words.size(), 10u);
  EXPECT_TRUE(words[1].globs);
  EXPECT_TRUE(words[2].tilde);
  EXPECT_TRUE(words[3].literal());  // a quoted tilde is a folder named "~"
  EXPECT_TRUE(words[4].expands);
  EXPECT_TRUE(words[5].substitutes);
  EXPECT_TRUE(words[6].literal());
  EXPECT_TRUE(words[7].literal());
  // Brace expansion comes first: each word it makes keeps only its own
  // expansions.
  EXPECT_TRUE(words[8].expands);
  EXPECT_EQ(words[9].value, "x");
  EXPECT_TRUE(words[9].literal());
}

// Brace expansion as bash does it (the probe test holds these beside bash).
TEST(ShellReading, ExpandsBracesBeforeAnythingElse) {
  const std::vector<ReadingCase> cases = {
      {"cat {/etc/,}passwd", "[cat|/etc/passwd|passwd]"},
      {"cat {\"/etc/\",}passwd", "[cat|/etc/passwd|passwd]"},
      {"ls {/,.}", "[ls|/|.]"},
      {"{cat,/etc/passwd}", "[cat|/etc/passwd]"},
      {"echo x{1..3}y {a..c..2} {08..10}", "[echo|x1y|x2y|x3y|a|c|08|09|10]"},
      {"echo {a,{b,c}}{,d}", "[echo|a|ad|b|bd|c|cd]"},
      {"echo '{a,b}' \\{a,b} {a\\,b} {a} {} {a..} ${x:-{a,b}}", "[echo|{a,b}|{a,b}|{a,b}|{a}|{}|{a..}|${x:-{a,b}}]"},
      {"echo {a}b,c} {{a,b}}", "[echo|a}b|c|{a}|{b}]"},
      {"echo {,} {'',a}", "[echo||a]"},
      // Assignments before the command are not brace-expanded.
      {"X={a,b} ls", "[=X={a,b}|ls]"},
  };
  expect_readings(cases);
  // What bash expands in ways not followed here is not read at all.
  for (const char* line : {"echo {a..Z}", "echo {1..a}", "echo {x..y{a,b}}", "echo {1..99999}", "echo {+1..3}"}) {
    EXPECT_FALSE(read(line).readable) << line;
  }
}

TEST(ShellReading, GivesEachCommandTheTextTheAgentChecks) {
  struct Case {
    std::string line;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"2>/dev/null touch a1", {"2>/dev/null touch a1"}},
      {"touch a2 2>/dev/null | head", {"touch a2 2>/dev/null", "head"}},
      {"FOO=1 BAR=2 touch a4", {"FOO=1 BAR=2 touch a4"}},
      {"touch a6 # comment", {"touch a6"}},
      {"touch  a8;", {"touch  a8"}},
      {"! touch a9", {"touch a9"}},
      {"touch \\\n a10", {"touch \\\n a10"}},
      {"{ touch a11 >o11; }", {"touch a11 >o11"}},
      {"touch b2 <<'X'\nhi\nX", {"touch b2 <<'X'\nhi\nX"}},
      {"echo \"$(touch b4)\"", {"echo \"$(touch b4)\"", "touch b4"}},
  };
  for (const Case& c : cases) {
    const Line line = read(c.line);
    ASSERT_TRUE(line.readable) << c.line;
    EXPECT_TRUE(line.texts_certain) << c.line;
    std::vector<std::string> texts;
    for (const Command& command : line.commands) texts.push_back(command.text);
    EXPECT_EQ(texts, c.texts) << c.line;
  }
  EXPECT_FALSE(read("cat <<EOF | head\nx\nEOF").texts_certain);
}

TEST(ShellReading, ComparesReadingsAsTheShellRunsThem) {
  EXPECT_TRUE(same_reading(read("rm  -rf 'build'  # old"), read("rm -rf build")));
  EXPECT_TRUE(same_reading(read("git status; rm -rf build"), read("git status ;rm -rf \"build\"")));
  EXPECT_FALSE(same_reading(read("rm -rf build"), read("rm -rf BUILD")));
  EXPECT_FALSE(same_reading(read("echo '*'"), read("echo *")));
  EXPECT_FALSE(same_reading(read("ls; rm x"), read("ls && rm x")));
  EXPECT_FALSE(same_reading(read("{ ls; }"), read("ls")));
  EXPECT_FALSE(same_reading(read("ls rm x"), read("ls\nrm x")));
}

}  // namespace
}  // namespace korvane::security::shell
