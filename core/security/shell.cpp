/*
 * Turns the text of a shell command line into a Line that holds its commands, pipelines, joints
 * and redirections, plus a "shape" string that spells the structure. A recursive-descent Reader
 * goes from lists to pipelines, commands and words; substitutions lead back into the list reader,
 * or into a second Reader that writes to the same Line. Here-document bodies wait in a queue until
 * the next line feed is consumed. Whatever the grammar here does not cover is thrown as
 * Unreadable, and read() turns that into a Line marked not readable. Two such Lines can then be
 * compared for equal meaning, while looks_compound is a separate quick scan that builds no Line.
 */
#include "core/security/shell.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/security/braces.hpp"
#include "core/support/text.hpp"

namespace korvane::security::shell {
namespace {

// Groups, loops and substitutions inside each other; a line nested deeper is
// not worth reading and must not exhaust the stack.
constexpr int kMaxDepth = 24;

// Thrown by Reader::fail and caught in read(), where `why` becomes the Line's problem, so it does
// not leave this translation unit.
struct Unreadable {
  std::string why;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// The characters that end an unquoted word. Quotes, "$", backquotes and "#" are absent because
// they may continue one: a#b is a single word.
bool is_meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}
// The underscore counts as a letter, so _x is a valid variable name. The ranges are plain ASCII
// and do not follow the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_alpha(c) || is_digit(c); }

// Returns -1 for anything that is no hex digit; callers must test for >= 0 before they use the
// value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A here-document whose operator has been read while its body has not been reached yet. It refers
// to its redirection by index, not by pointer, because the vectors of the Line keep growing while
// it waits.
struct PendingHeredoc {
  bool compound = false;
  std::size_t owner = 0;        // command index, or compound redirection index
  std::size_t redirection = 0;  // index in the command's redirections
  std::string delimiter;
  bool quoted = false;
  bool strip_tabs = false;
  // Offsets into the Reader's text that delimit the owning command, used to cut its text again
  // once the body is known.
  std::size_t command_begin = 0, command_end = 0;
};

// One forward pass over s_ with the cursor i_. A parsing method expects the cursor on the start of
// its construct and leaves it just behind. s_ is only a view, so the text must outlive the Reader.
class Reader {
 public:
  // An inner Reader gets the depth reached so far, so kMaxDepth limits the whole line and not each
  // Reader alone. `nested` keeps the inner commands from counting as top level.
  Reader(std::string_view text, Line& out, int depth, bool nested)
      : s_(text), out_(out), depth_(depth), nesting_(nested ? 1 : 0) {}

  void script() {
    parse_list({}, '\0');
    if (!at_end()) fail("unexpected '" + std::string(1, peek()) + "'");
    // Here-documents still open at the end read as empty, as bash reads them.
    heredocs_.clear();
  }

 private:
  std::string_view s_;
  Line& out_;
  int depth_;
  // Counts the lists around the cursor, zero meaning top level. It differs from depth_, which also
  // grows for ${...} and $((...)) and exists to bound the recursion.
  int nesting_;
  std::size_t i_ = 0;
  std::vector<PendingHeredoc> heredocs_;

  [[noreturn]] void fail(std::string why) { throw Unreadable{std::move(why)}; }
  bool at_end() const { return i_ >= s_.size(); }
  // Past the end this yields '\0', so lookahead needs no bounds check. The result is unambiguous
  // because read() refuses text with a NUL and inner texts are cut from that text.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool top() const { return nesting_ == 0; }

  void enter() {
    // Level 24 still passes and level 25 fails. A failure leaves depth_ raised, which does no harm
    // since the exception abandons the Reader.
    if (++depth_ > kMaxDepth) fail("nested too deeply");
  }
  void leave() { --depth_; }

  void skip_blanks() {
    while (!at_end()) {
      if (is_blank(peek())) {
        ++i_;
      } else if (peek() == '\\' && peek(1) == '\n') {
        // A backslash before a line feed joins the two lines, so it counts as a blank and triggers
        // no here-document.
        i_ += 2;
      } else {
        break;
      }
    }
  }
  void skip_comment() {
    // Call this only where a word could start; inside a word "#" is an ordinary character. The
    // line feed is left in place because line_feed() must see it to read pending bodies.
    if (peek() != '#') return;
    while (!at_end() && peek() != '\n') ++i_;
  }
  // Consumes one line feed; here-documents begin on the next line.
  void line_feed() {
    // The cursor has to be past the line feed before the bodies are read. The old position is
    // passed on to tell what else stood on that line.
    const std::size_t newline = i_++;
    read_heredoc_bodies(newline);
  }
  // Blanks, comments and line feeds; true when a line feed was crossed.
  bool skip_linebreaks() {
    bool crossed = false;
    while (true) {
      skip_blanks();
      skip_comment();
      if (peek() != '\n') return crossed;
      line_feed();
      crossed = true;
    }
  }

  // An unquoted word made only of plain characters, not consumed; empty when
  // the next word has quoting or expansions.
  std::string_view plain_word() const {
    std::size_t j = i_;
    while (j < s_.size() && !is_meta(s_[j])) {
      const char c = s_[j];
      // Any quoting makes the word unfit as a keyword, as in the shell: \if and "if" are command
      // names, not the start of an if.
      if (c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') return {};
      ++j;
    }
    return s_.substr(i_, j - i_);
  }
  // The test for an empty `word` matters because plain_word() is also empty for quoted words and
  // would otherwise match.
  bool at_reserved(std::string_view word) const { return !word.empty() && plain_word() == word; }
  void expect_reserved(std::string_view word) {
    skip_linebreaks();
    if (!at_reserved(word)) fail("'" + std::string(word) + "' expected");
    i_ += word.size();
    out_.shape += " " + std::string(word);
  }

  void joint(Joint kind) {
    out_.joints.push_back(kind);
    // Indexed by the enumerator's value, so this table must keep the order of Joint.
    static constexpr const char* names[] = {"|", "&&", "||", ";", "&", "\\n"};
    out_.shape += " ";
    out_.shape += names[static_cast<int>(kind)];
  }

  // ---------------------------------------------------------------- lists

  // Reads commands until a stop word, the closing character or the end.
  void parse_list(const std::vector<std::string_view>& stops, char closing) {
    // A joint is held back until another command really follows. "ls; pwd" records one Semicolon,
    // while "ls;" records none and so has the same shape as "ls".
    std::optional<Joint> pending;
    bool any = false;
    while (true) {
      // A line feed replaces a separator before it, so "a;" followed by b on the next line is
      // joined by LineFeed. Line feeds ahead of the first command leave no trace.
      if (skip_linebreaks() && any) pending = Joint::LineFeed;
      if (at_end() || (closing && peek() == closing)) return;
      const std::string_view word = plain_word();
      // Stop words count only where a command could begin, so in "echo done" the word stays an
      // argument.
      if (std::find(stops.begin(), stops.end(), word) != stops.end()) return;
      if (pending) joint(*pending);
      pending.reset();
      parse_and_or();
      any = true;
      skip_blanks();
      const char c = peek();
      if (c == ';') {
        if (peek(1) == ';' || peek(1) == '&') fail("case clauses are not read");
        ++i_;
        pending = Joint::Semicolon;
      } else if (c == '&' && peek(1) != '&' && peek(1) != '>') {
        ++i_;
        pending = Joint::Background;
      } else if (c == '\n') {
        line_feed();
        pending = Joint::LineFeed;
      } else if (c == '#') {
        skip_comment();
      } else if (at_end() || (closing && c == closing)) {
        return;
      } else if (!std::count(stops.begin(), stops.end(), plain_word())) {
        // Reached when something follows a finished command with no separator: "(ls) pwd" is
        // refused. A stop word may follow directly, as in "{ (ls) }", and the next round returns
        // on it.
        fail("unexpected '" + std::string(1, c) + "'");
      }
    }
  }

  void parse_and_or() {
    // "&&" and "||" bind equally and from the left, so one flat loop is enough. A single "&" or
    // "|" is left to the callers and to parse_pipeline.
    parse_pipeline();
    while (true) {
      skip_blanks();
      if (peek() == '&' && peek(1) == '&') {
        i_ += 2;
        joint(Joint::And);
      } else if (peek() == '|' && peek(1) == '|') {
        i_ += 2;
        joint(Joint::Or);
      } else {
        return;
      }
      // After an operator the command may continue on the next line, also behind comments.
      skip_linebreaks();
      parse_pipeline();
    }
  }

  void parse_pipeline() {
    skip_blanks();
    // Only a "!" that is a word of its own negates; "!ls" stays an ordinary word.
    if (at_reserved("!")) {
      ++i_;
      out_.shape += " !";
      skip_blanks();
    }
    // The entry is made before its stages are read and is reached by index, because pipelines
    // inside substitutions or groups append to the same vector and may move it. Outer pipelines
    // therefore come before inner ones.
    const std::size_t index = out_.pipelines.size();
    out_.pipelines.push_back(Pipeline{{}, top()});
    while (true) {
      const std::size_t first = out_.commands.size();
      parse_command();
      std::vector<std::size_t> stage;
      // A stage owns each command added while it was read, nested ones included. For "(a; b) | c"
      // the first stage is {0, 1} and the second {2}.
      for (std::size_t k = first; k < out_.commands.size(); ++k) stage.push_back(k);
      out_.pipelines[index].stages.push_back(std::move(stage));
      skip_blanks();
      if (peek() == '|' && peek(1) != '|') {
        // "|&" takes two characters and is recorded as the same Pipe joint as "|".
        i_ += peek(1) == '&' ? 2 : 1;
        joint(Joint::Pipe);
        skip_linebreaks();
        continue;
      }
      return;
    }
  }

  // ---------------------------------------------------------------- commands

  void nested_list(const std::vector<std::string_view>& stops, char closing) {
    // The caller must check for the closing character or word afterwards, since parse_list also
    // returns quietly at the end of the text.
    enter();
    ++nesting_;
    parse_list(stops, closing);
    --nesting_;
    leave();
  }

  void compound_tail() {
    // Redirections behind a group or loop apply to all of it, so they are kept on the Line and not
    // on one of its commands.
    out_.compound_commands = true;
    while (true) {
      skip_blanks();
      if (!at_redirection()) return;
      out_.compound_redirections.push_back(read_redirection(true, out_.compound_redirections.size(), 0, i_));
    }
  }

  void parse_command() {
    skip_blanks();
    if (peek() == '(') {
      // "((" is refused even if it was meant as two nested subshells, since telling the two apart
      // would need a second reading.
      if (peek(1) == '(') fail("arithmetic commands are not read");
      ++i_;
      out_.shape += " (";
      nested_list({}, ')');
      if (peek() != ')') fail("unterminated subshell");
      ++i_;
      out_.shape += " )";
      compound_tail();
      return;
    }
    const std::string_view word = plain_word();
    // The brace must be a whole word to open a group; "{a,b}" goes on to parse_simple and is
    // expanded there.
    if (word == "{") {
      ++i_;
      out_.shape += " {";
      nested_list({"}"}, '\0');
      expect_reserved("}");
      compound_tail();
      return;
    }
    if (word == "if") {
      i_ += 2;
      out_.shape += " if";
      // Condition and branches are all nested lists, so none of their commands is top level. "if
      // a; then b; fi" gets the shape " if C0 then C1 fi".
      nested_list({"then"}, '\0');
      expect_reserved("then");
      nested_list({"elif", "else", "fi"}, '\0');
      while (true) {
        skip_linebreaks();
        if (at_reserved("elif")) {
          expect_reserved("elif");
          nested_list({"then"}, '\0');
          expect_reserved("then");
          nested_list({"elif", "else", "fi"}, '\0');
        } else if (at_reserved("else")) {
          expect_reserved("else");
          nested_list({"fi"}, '\0');
        } else {
          break;
        }
      }
      expect_reserved("fi");
      compound_tail();
      return;
    }
    if (word == "while" || word == "until") {
      i_ += word.size();
      out_.shape += " " + std::string(word);
      nested_list({"do"}, '\0');
      expect_reserved("do");
      nested_list({"done"}, '\0');
      expect_reserved("done");
      compound_tail();
      return;
    }
    if (word == "for") {
      parse_for();
      return;
    }
    // Constructs that are not followed, along with closing words in a place where no construct is
    // open. Refusing them keeps a keyword from being recorded as a command name.
    static const std::vector<std::string_view> unread = {"case", "select", "function", "coproc", "[[", "]]", "then",
                                                         "elif", "else",   "fi",     "do",       "done",   "esac",
                                                         "in",   "}"};
    if (std::find(unread.begin(), unread.end(), word) != unread.end()) {
      fail("'" + std::string(word) + "' is not read here");
    }
    parse_simple();
  }

  void parse_for() {
    i_ += 3;
    out_.shape += " for";
    skip_blanks();
    if (peek() == '(') fail("arithmetic for loops are not read");
    const Word name = single(parse_word());
    // A name written with an expansion, such as $x, fails here too, because "$" is no name
    // character.
    if (name.quoted || name.value.empty() || !is_alpha(name.value[0]) ||
        !std::all_of(name.value.begin(), name.value.end(), is_name_char)) {
      fail("a for loop needs a variable name");
    }
    out_.shape += " " + name.value;
    skip_linebreaks();
    // "in" is optional: without it bash loops over the positional parameters, and the missing "
    // in" keeps the two forms apart in the shape.
    if (at_reserved("in")) {
      i_ += 2;
      out_.shape += " in";
      ++nesting_;
      while (true) {
        skip_blanks();
        const char c = peek();
        if (at_end() || c == ';' || c == '\n') break;
        if (c == '#') {
          skip_comment();
          break;
        }
        if (is_meta(c)) fail("unexpected '" + std::string(1, c) + "' in a for loop");
        // The loop's words are stored nowhere but in the shape, so a comparison of two lines sees
        // a changed list only through this text.
        out_.shape += " " + describe(single(parse_word()));
      }
      --nesting_;
    }
    skip_blanks();
    if (peek() == ';') ++i_;
    expect_reserved("do");
    nested_list({"done"}, '\0');
    expect_reserved("done");
    compound_tail();
  }

  bool at_redirection() const {
    // Digits belong to the operator only when nothing stands between them: "2>log" redirects
    // descriptor 2, whereas in "2 >log" the 2 is a word of its own.
    std::size_t j = i_;
    while (j < s_.size() && is_digit(s_[j])) ++j;
    if (j < s_.size() && (s_[j] == '<' || s_[j] == '>')) {
      // "<(" and ">(" are process substitutions, after digits too.
      return !(j + 1 < s_.size() && s_[j + 1] == '(');
    }
    if (j == i_ && peek() == '&' && peek(1) == '>') return true;
    if (j == i_ && peek() == '{') {
      std::size_t k = j + 1;
      while (k < s_.size() && is_name_char(s_[k])) ++k;
      // Accepts "{fd}>log", where bash stores the descriptor in a variable. At least one name
      // character and an operator right after the brace are required, so "{a,b}" is not taken for
      // it.
      return k > j + 1 && k + 1 < s_.size() && s_[k] == '}' && (s_[k + 1] == '<' || s_[k + 1] == '>');
    }
    return false;
  }

  Redirection read_redirection(bool compound, std::size_t owner, std::size_t index, std::size_t command_begin) {
    Redirection redirection;
    // Expects at_redirection() to have returned true; that check has already found the "}" that
    // ends the loop below. `index` has a use only for a simple command, as `owner` alone locates a
    // compound redirection.
    const std::size_t start = i_;
    while (is_digit(peek())) ++i_;
    if (peek() == '{') {
      while (peek() != '}') ++i_;
      ++i_;
    }
    redirection.fd = std::string(s_.substr(start, i_ - start));
    // The first match wins, so a longer operator must stand before its own prefix: with ">" ahead
    // of ">>", an append would be read as a truncation followed by a missing target.
    static const std::vector<std::string_view> operators = {"&>>", "&>", ">>", ">|", ">&", "<<<", "<<-",
                                                            "<<",  "<>", "<&", ">",  "<"};
    for (std::string_view op : operators) {
      if (s_.substr(i_, op.size()) == op) {
        redirection.op = std::string(op);
        i_ += op.size();
        break;
      }
    }
    skip_blanks();
    // A target normally cannot begin with a metacharacter; the exception is a process
    // substitution, as in "> >(tee log)".
    if (at_end() || (is_meta(peek()) && !((peek() == '<' || peek() == '>') && peek(1) == '('))) {
      fail("a redirection without a target");
    }
    redirection.target = single(parse_word());
    out_.shape += " " + redirection.fd + redirection.op + describe(redirection.target);
    if (redirection.op == "<<" || redirection.op == "<<-") {
      PendingHeredoc heredoc;
      heredoc.compound = compound;
      heredoc.owner = owner;
      heredoc.redirection = index;
      // The delimiter is compared without its quotes, while quoting in any part of it turns off
      // expansion in the body.
      heredoc.delimiter = redirection.target.value;
      heredoc.quoted = redirection.target.quoted;
      heredoc.strip_tabs = redirection.op == "<<-";
      heredoc.command_begin = command_begin;
      // Provisional for a simple command: parse_simple moves it to the command's real end when
      // more words follow.
      heredoc.command_end = i_;
      heredocs_.push_back(std::move(heredoc));
    }
    return redirection;
  }

  // Works on the word as written, so 'A'=1 with a quoted name is no assignment. "A=1" and "A+=1"
  // are.
  static bool is_assignment_text(std::string_view source) {
    std::size_t j = 0;
    if (source.empty() || !is_alpha(source[0])) return false;
    while (j < source.size() && is_name_char(source[j])) ++j;
    if (j < source.size() && source[j] == '+') ++j;
    return j < source.size() && source[j] == '=';
  }

  void parse_simple() {
    Command command;
    command.top_level = top();
    // Taking the number first puts a command ahead of those in its own substitutions: in "echo
    // $(ls)" echo is 0 and ls is 1. The command itself is built in a local, since the vector may
    // reallocate meanwhile.
    const std::size_t index = out_.commands.size();
    out_.commands.emplace_back();  // its place in reading order; filled below
    const std::size_t begin = i_;
    std::size_t end = i_;
    bool named = false;  // a word that is no assignment has come
    while (true) {
      skip_blanks();
      const char c = peek();
      if (at_end() || c == '\n' || c == ';' || c == '|' || c == ')') break;
      if (c == '&' && peek(1) != '>') break;
      if (c == '#') break;  // a comment; the list reads past it
      if (at_redirection()) {
        command.redirections.push_back(read_redirection(false, index, command.redirections.size(), begin));
        end = i_;
        continue;
      }
      if (c == '(') fail("a '(' inside a command (a function or an extended glob) is not read");
      Building built = parse_word();
      // Assignments count only before the first other word. In "A=1 make B=2" the first is an
      // assignment and B=2 is an argument of make.
      if (!named && built.assignment) {
        if (peek() == '(') fail("array assignments are not read");
        command.assignments.push_back(single(built));
      } else {
        named = true;
        // One word may become several here, whereas assignments stay whole, just as bash does no
        // brace expansion in them.
        for (Word& word : expanded(built)) command.words.push_back(std::move(word));
      }
      end = i_;
      // Catches a parenthesis directly behind a word, as in "f()" or "@(a|b)"; the check above
      // catches one after a blank.
      if (peek() == '(') fail("a '(' inside a command (a function or an extended glob) is not read");
    }
    // Refuses an empty stage such as the one in "a | | b". A lone redirection like "> f" passes,
    // because bash runs it.
    if (command.words.empty() && command.assignments.empty() && command.redirections.empty()) {
      fail("a command is missing");
    }
    command.text = text::trim(s_.substr(begin, end - begin));
    out_.shape += " C" + std::to_string(index);
    // Words may follow the operator, as in "cat <<E -n". Without this update they would look like
    // a second command on the line when the body is read.
    for (auto& pending : heredocs_) {
      if (!pending.compound && pending.owner == index) pending.command_end = end;
    }
    out_.commands[index] = std::move(command);
  }

  // ---------------------------------------------------------------- words

  // A word while it is read: its characters, each marked with how it was
  // written, so that brace expansion and the later steps see what bash sees.
  struct Building {
    // Text and marks run in parallel, one mark per character. A QuoteStart entry is a '\0' that
    // holds the place of an opening quote, so an empty pair of quotes still leaves an entry;
    // word_of drops it from the value.
    MarkedWord marked;
    std::string source;
    bool quoted = false;
    bool substitutes = false;  // the expansion being read runs commands
    bool assignment = false;   // NAME=... as written: "~" after "=" and ":" is the home folder

    void add(char c, Mark mark) { marked.add(c, mark); }
    void add(const std::string& part, Mark mark) { marked.add(part, mark); }
  };

  // One word bash makes of `built`: the characters of `marked` with the
  // quotes removed and what they leave to expand.
  static Word word_of(const Building& built, const MarkedWord& marked) {
    Word word;
    word.source = built.source;
    word.quoted = built.quoted;
    // In an assignment an unquoted "~" also counts after an unquoted "=" or ":", so both tildes in
    // PATH=~/a:~/b set the flag. In any other word only the very first entry does.
    bool after_separator = false;
    for (std::size_t k = 0; k < marked.text.size(); ++k) {
      const Mark mark = static_cast<Mark>(marked.marks[k]);
      const char c = marked.text[k];
      if (mark != Mark::QuoteStart) word.value += c;
      if (mark == Mark::Expansion) word.expands = true;
      if (mark == Mark::Substitution) word.expands = word.substitutes = true;
      if (mark == Mark::Plain) {
        // Only characters marked Plain can form a pattern; '*' and \* are marked Quoted and stay
        // literal.
        if (c == '*' || c == '?' || c == '[') word.globs = true;
        if (c == '~' && (k == 0 || (built.assignment && after_separator))) word.tilde = true;
      }
      after_separator = mark == Mark::Plain && (c == '=' || c == ':');
    }
    return word;
  }

  // The words of a command's word after brace expansion, which comes first:
  // "cat {/etc/,}passwd" runs `cat /etc/passwd passwd`.
  std::vector<Word> expanded(const Building& built) {
    const auto words = expand_braces(built.marked);
    if (!words) fail("a brace expansion this reader does not follow exactly");
    std::vector<Word> out;
    for (const MarkedWord& marked : *words) out.push_back(word_of(built, marked));
    return out;
  }

  // A word that stays one word (an assignment, a redirection's target, a
  // loop's list as recorded here): not literal when braces would change it.
  static Word single(const Building& built) {
    Word word = word_of(built, built.marked);
    const auto words = expand_braces(built.marked);
    // Setting globs is how this word reports that braces may change it. "{a,b}" yields two words
    // and is flagged, and so is anything expand_braces gives up on.
    if (!words || words->size() != 1 || words->front().text != built.marked.text) word.globs = true;
    return word;
  }

  static std::string describe(const Word& word) {
    std::string out = word.value;
    // The value alone cannot tell '$A' from $A, since both read "$A". The tag behind \x01 puts the
    // difference into the shape.
    if (!word.literal()) out += word.globs ? "\x01g" : "\x01x";
    return out;
  }

  Building parse_word() {
    // Adjacent pieces form one word: a"b c"'d' becomes "ab cd". The cursor stops on the
    // metacharacter that ended the word, or at the end of the text.
    Building word;
    const std::size_t start = i_;
    while (!at_end()) {
      const char c = peek();
      if (is_meta(c)) {
        // "<(" and ">(" are process substitutions anywhere in a word
        // ("a=<(ls)", "2>(wc)").
        if ((c == '<' || c == '>') && peek(1) == '(') {
          process_substitution(word);
          continue;
        }
        break;
      }
      switch (c) {
        case '\\':
          if (peek(1) == '\n') {
            i_ += 2;
          } else if (i_ + 1 >= s_.size()) {
            word.add('\\', Mark::Plain);
            ++i_;
          } else {
            // The escaped character loses its backslash and is marked Quoted, so it can no longer
            // act as a pattern, tilde or brace.
            word.add(peek(1), Mark::Quoted);
            word.quoted = true;
            i_ += 2;
          }
          break;
        case '\'': {
          // Nothing is an escape within single quotes, not even a backslash, so the next quote
          // closes the string.
          const std::size_t close = s_.find('\'', i_ + 1);
          if (close == std::string_view::npos) fail("an unterminated single quote");
          word.add('\0', Mark::QuoteStart);
          word.add(std::string(s_.substr(i_ + 1, close - i_ - 1)), Mark::Quoted);
          word.quoted = true;
          i_ = close + 1;
          break;
        }
        case '"':
          double_quoted(word);
          break;
        case '$':
          dollar(word, false);
          break;
        case '`':
          backquote(word, false);
          break;
        default:
          word.add(c, Mark::Plain);
          ++i_;
      }
    }
    word.source = std::string(s_.substr(start, i_ - start));
    word.assignment = is_assignment_text(word.source);
    return word;
  }

  void double_quoted(Building& word) {
    ++i_;
    word.quoted = true;
    word.add('\0', Mark::QuoteStart);
    while (true) {
      if (at_end()) fail("an unterminated double quote");
      const char c = peek();
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        const char next = peek(1);
        if (next == '\n') {
          i_ += 2;
        } else if (next == '$' || next == '`' || next == '"' || next == '\\') {
          word.add(next, Mark::Quoted);
          i_ += 2;
        } else {
          // Before any other character the backslash stays, so "\n" in double quotes is two
          // characters. Only the backslash is consumed, and the loop then reads the next character
          // by its own rules.
          word.add('\\', Mark::Quoted);
          ++i_;
        }
      } else if (c == '$') {
        dollar(word, true);
      } else if (c == '`') {
        backquote(word, true);
      } else {
        word.add(c, Mark::Quoted);
        ++i_;
      }
    }
  }

  // $'...': bash finds its end first (a backslash hides the character after
  // it, whatever escape it begins) and only then translates it. What the
  // translation makes cannot be told with certainty for a NUL (the argument
  // ends there), a control character (bash marks its own quoting with some
  // of them; "\c" makes one of the next character after that quoting), and
  // a character beyond ASCII written as \u or \U (it stays "\u00E9" unless
  // the locale is UTF-8): such a line is not read. \x and octal escapes
  // past ASCII make single bytes in every locale.
  void ansi_c(Building& word) {
    i_ += 2;
    word.quoted = true;
    word.add('\0', Mark::QuoteStart);
    const std::size_t begin = i_;
    while (true) {
      if (at_end()) fail("an unterminated $'...' string");
      if (peek() == '\'') break;
      // The step of two keeps \' from ending the string. It may carry the cursor beyond the end,
      // which at_end() handles since it tests with >=.
      i_ += peek() == '\\' ? 2 : 1;
    }
    const std::string_view body = s_.substr(begin, i_ - begin);
    ++i_;
    std::string value;
    const auto character = [&](std::uint32_t code) {
      if (code == 0) fail("a $'...' string with a NUL, which ends the argument");
      if (code < 0x20 || code == 0x7F) fail("a $'...' string with a control character");
      if (code > 0x7F) fail("a $'...' string whose characters depend on the locale");
      value += static_cast<char>(code);
    };
    for (std::size_t k = 0; k < body.size();) {
      const char c = body[k++];
      if (c != '\\') {
        value += c;
        continue;
      }
      const char e = k < body.size() ? body[k++] : '\0';
      switch (e) {
        case 'a': case 'b': case 'c': case 'e': case 'E': case 'f': case 'n': case 'r': case 't': case 'v':
          fail("a $'...' string with a control character");
        case '\\': value += '\\'; break;
        case '\'': value += '\''; break;
        case '"': value += '"'; break;
        case '?': value += '?'; break;
        case 'x':
        case 'u':
        case 'U': {
          // The upper limit on hex digits: \x412 gives \x41, that is 4*16+1 = 65 or "A", and then
          // a plain "2". Eight digits fill 32 bits exactly, so `code` cannot overflow.
          const int limit = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          std::uint32_t code = 0;
          int digits = 0;
          while (digits < limit && k < body.size() && hex_value(body[k]) >= 0) {
            code = code * 16 + static_cast<std::uint32_t>(hex_value(body[k++]));
            ++digits;
          }
          // With no hex digit behind it the escape is kept as written, backslash included.
          if (digits == 0) {
            value += '\\';
            value += e;
          } else if (e == 'x' && code >= 0x80) {
            value += static_cast<char>(code);  // a byte as it stands, in every locale
          } else {
            character(code);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            std::uint32_t code = static_cast<std::uint32_t>(e - '0');
            // `e` was the first octal digit and at most two more follow: \101 is (1*8+0)*8+1 = 65,
            // "A".
            for (int n = 0; n < 2 && k < body.size() && body[k] >= '0' && body[k] <= '7'; ++n) {
              code = code * 8 + static_cast<std::uint32_t>(body[k++] - '0');
            }
            // Three octal digits reach 511, so only the low byte is kept: \777 becomes 255, while
            // \400 becomes 0 and is refused as a NUL.
            code &= 0xFF;
            if (code >= 0x80) {
              value += static_cast<char>(code);
            } else {
              character(code);
            }
          } else {
            value += '\\';
            if (e) value += e;
          }
      }
    }
    word.add(value, Mark::Quoted);
  }

  // An expansion is kept as written, marked by whether it runs commands.
  void dollar(Building& word, bool in_double) {
    const std::size_t start = i_;
    const char next = peek(1);
    if (next == '\'' && !in_double) {
      ansi_c(word);
      return;
    }
    // $"..." is translated through the message catalogue the environment
    // names, and $[...] is arithmetic that bash pairs its own way.
    if (next == '"' && !in_double) fail("a $\"...\" string, which bash may translate");
    if (next == '[') fail("a $[...] expansion is not read");
    // The flag is borrowed to learn whether this one expansion runs commands, then merged back
    // below. Without the reset, $HOME in "$(date)$HOME" would be marked as a substitution as well.
    const bool outer = word.substitutes;
    word.substitutes = false;
    // "$((" is always taken as arithmetic. A substitution that opens with a subshell, such as
    // $((ls); pwd), then fails in arithmetic() as unbalanced and is not misread.
    if (next == '(' && peek(2) == '(') {
      i_ += 3;
      arithmetic(word, in_double);
    } else if (next == '(') {
      i_ += 2;
      word.substitutes = true;
      out_.substitutions = true;
      out_.shape += " $(";
      nested_list({}, ')');
      if (peek() != ')') fail("an unterminated $(...)");
      ++i_;
      out_.shape += " )";
    } else if (next == '{') {
      i_ += 2;
      parameter(word, in_double);
    } else if (is_alpha(next)) {
      i_ += 2;
      while (is_name_char(peek())) ++i_;
    } else if (is_digit(next) || (next && std::string_view("@*#?-$!").find(next) != std::string_view::npos)) {
      // Exactly one character names these parameters: $10 is $1 followed by a literal 0.
      i_ += 2;
    } else {
      // A "$" that begins no expansion stands for itself. This path returns early, so it has to
      // restore the flag on its own.
      word.substitutes = outer;
      word.add('$', in_double ? Mark::Quoted : Mark::Plain);
      ++i_;
      return;
    }
    const bool runs = word.substitutes;
    word.substitutes = outer || runs;
    word.add(std::string(s_.substr(start, i_ - start)), runs ? Mark::Substitution : Mark::Expansion);
  }

  void parameter(Building& word, bool in_double) {
    enter();
    while (true) {
      if (at_end()) fail("an unterminated ${...}");
      const char c = peek();
      if (c == '}') {
        ++i_;
        break;
      }
      if (c == '\\') {
        // A backslash hides the next character, so \} does not close the expansion.
        i_ += 2;
      } else if (c == '\'') {
        // Inside ${...} bash pairs single quotes, and $'...', by rules of
        // its own that also depend on the operator and on double quotes
        // around it.
        fail("quotes inside ${...} are not read");
      } else if (!nested_expansion(word, in_double)) {
        ++i_;
      }
    }
    leave();
  }

  // Quotes, expansions and substitutions inside ${...} and $((...)): only
  // whether they run commands matters.
  bool nested_expansion(Building& word, bool in_double) {
    // The text gathered here is thrown away, but commands found inside are still recorded on the
    // Line. In ${A:-$(ls)} the ls is listed and the whole expansion is marked as a substitution.
    Building inner;
    const char c = peek();
    if (c == '"') {
      double_quoted(inner);
    } else if (c == '$') {
      // Passing true keeps $' from being read as a string of its own. The "$" is stepped over, and
      // the caller then meets the quote and refuses it.
      dollar(inner, true);
    } else if (c == '`') {
      backquote(inner, in_double);
    } else {
      return false;
    }
    word.substitutes = word.substitutes || inner.substitutes;
    return true;
  }

  void arithmetic(Building& word, bool in_double) {
    enter();
    // Counts parentheses opened inside the expression, so in $(( (1+2)*3 )) the one after 2 does
    // not end it. Only a ")" at depth zero with another right behind it does.
    int depth = 0;
    while (true) {
      if (at_end()) fail("an unterminated $((...))");
      const char c = peek();
      if (c == ')' && depth == 0) {
        if (peek(1) != ')') fail("an unbalanced $((...))");
        i_ += 2;
        break;
      }
      if (c == '\'') fail("quotes inside $((...)) are not read");
      if (c == '(') {
        ++depth;
        ++i_;
      } else if (c == ')') {
        --depth;
        ++i_;
      } else if (!nested_expansion(word, in_double)) {
        ++i_;
      }
    }
    leave();
  }

  // Inside double quotes bash also takes the backslash off a double quote
  // in backquotes: "`echo \"a\"`" runs `echo "a"`.
  void backquote(Building& word, bool in_double) {
    const std::size_t start = i_++;
    // Escapes must be removed before the commands can be read, so the content is copied and given
    // to its own Reader, unlike $(...), which is read in place.
    std::string content;
    bool escaped = false;
    while (true) {
      if (at_end()) fail("an unterminated `...`");
      const char c = peek();
      if (c == '`') {
        ++i_;
        break;
      }
      if (c == '\\' && (peek(1) == '`' || peek(1) == '\\' || peek(1) == '$' || (in_double && peek(1) == '"'))) {
        content += peek(1);
        i_ += 2;
        escaped = true;
      } else {
        content += c;
        ++i_;
      }
    }
    // Command texts inside are now cut from the unescaped copy and no longer match the line as it
    // was written.
    if (escaped) out_.texts_certain = false;
    word.substitutes = true;
    out_.substitutions = true;
    out_.shape += " `";
    enter();
    Reader inner(content, out_, depth_, true);
    inner.script();
    leave();
    out_.shape += " `";
    word.add(std::string(s_.substr(start, i_ - start)), Mark::Substitution);
  }

  void process_substitution(Building& word) {
    const std::size_t start = i_;
    i_ += 2;
    word.substitutes = true;
    out_.substitutions = true;
    // The shape uses " <(" for both directions; which one it was remains in the word's own text.
    out_.shape += " <(";
    nested_list({}, ')');
    if (peek() != ')') fail("an unterminated process substitution");
    ++i_;
    out_.shape += " )";
    word.add(std::string(s_.substr(start, i_ - start)), Mark::Substitution);
  }

  // ---------------------------------------------------------------- here-documents

  void read_heredoc_bodies(std::size_t newline) {
    std::vector<PendingHeredoc> pending;
    // Emptying the queue first ensures that the next line feed does not read these bodies again.
    // They are consumed in the order of their operators, which is how they follow each other in
    // the text.
    pending.swap(heredocs_);
    for (const PendingHeredoc& heredoc : pending) {
      std::string body;
      // Stays at the end of the text when no delimiter line comes; the body then takes all that is
      // left.
      std::size_t body_end = s_.size();
      while (!at_end()) {
        const std::size_t line_end = std::min(s_.find('\n', i_), s_.size());
        std::string_view line = s_.substr(i_, line_end - i_);
        if (heredoc.strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        i_ = std::min(line_end + 1, s_.size());
        // The whole line must equal the delimiter, after leading tabs are removed for "<<-"; a
        // trailing blank keeps it part of the body.
        if (line == heredoc.delimiter) {
          body_end = line_end;
          break;
        }
        body += line;
        body += '\n';
      }
      // With a quoted delimiter the body is literal. Otherwise its substitutions run, so their
      // commands must be recorded too.
      if (!heredoc.quoted) scan_body(body);
      Redirection& target = heredoc.compound ? out_.compound_redirections[heredoc.owner]
                                             : out_.commands[heredoc.owner].redirections[heredoc.redirection];
      target.body = body;
      out_.shape += " <<" + body;
      if (heredoc.compound) {
        out_.texts_certain = false;
        continue;
      }
      // The agent reads the command with its here-document only when nothing
      // else follows it on its line.
      const std::string rest = text::trim(s_.substr(heredoc.command_end, newline - heredoc.command_end));
      // For "cat <<E" nothing is left on the line, and the text is widened to run through the
      // delimiter line. For "cat <<E | wc" the rest is "| wc", so the short text stays and is
      // marked uncertain.
      if (rest.empty() || rest.front() == '#') {
        out_.commands[heredoc.owner].text =
            text::trim(s_.substr(heredoc.command_begin, body_end - heredoc.command_begin));
      } else {
        out_.texts_certain = false;
      }
    }
  }

  // An unquoted here-document expands like double-quoted text.
  void scan_body(const std::string& body) {
    enter();
    Line& out = out_;
    Reader inner(body, out, depth_, true);
    inner.scan_expansions();
    leave();
  }

 public:
  void scan_expansions() {
    // Quotes are ordinary characters in a here-document, so only backslash, "$" and backquote are
    // handled. The word built here is discarded; what counts is what dollar() and backquote()
    // record on the Line.
    Building ignored;
    while (!at_end()) {
      const char c = peek();
      if (c == '\\') {
        i_ += 2;
      } else if (c == '$') {
        dollar(ignored, true);
      } else if (c == '`') {
        backquote(ignored, false);  // a here-document keeps the backslash of \"
      } else {
        ++i_;
      }
    }
  }
};

bool same_word(const Word& a, const Word& b) {
  return a.value == b.value && a.expands == b.expands && a.globs == b.globs && a.tilde == b.tilde;
}

bool same_words(const std::vector<Word>& a, const std::vector<Word>& b) {
  // The form with both end iterators also compares the lengths, so a list is not equal to its own
  // prefix.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_word);
}

bool same_redirections(const std::vector<Redirection>& a, const std::vector<Redirection>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Redirection& x, const Redirection& y) {
    return x.fd == y.fd && x.op == y.op && same_word(x.target, y.target) && x.body == y.body;
  });
}

}  // namespace

bool Line::has(Joint joint) const { return std::find(joints.begin(), joints.end(), joint) != joints.end(); }

Line read(std::string_view text) {
  Line line;
  try {
    // A NUL ends the command line where the agent hands it to the shell.
    if (text.find('\0') != std::string_view::npos) throw Unreadable{"a NUL character"};
    Reader reader(text, line, 0, false);
    reader.script();
  } catch (const Unreadable& unreadable) {
    // A fresh Line replaces the half-filled one, so a caller never sees the commands found before
    // the point of failure.
    Line refused;
    refused.readable = false;
    refused.problem = unreadable.why;
    return refused;
  }
  return line;
}

bool looks_compound(std::string_view command) {
  // Tracks just enough quoting to tell operators from text. It does not check syntax, and an
  // unterminated quote simply runs to the end of the command.
  bool single = false, double_quoted = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    const char next = i + 1 < command.size() ? command[i + 1] : '\0';
    if (single) {
      single = c != '\'';
    } else if (c == '\\') {
      ++i;
    } else if (c == '$' && next == '\'' && !double_quoted) {
      // $'...': a backslash hides the character after it, a quote too.
      for (i += 2; i < command.size() && command[i] != '\''; ++i) {
        // The loop stops on the closing quote, and the outer ++i then steps past it.
        if (command[i] == '\\') ++i;
      }
    } else if (c == '\'' && !double_quoted) {
      single = true;
    } else if (c == '"') {
      double_quoted = !double_quoted;
    } else if (c == '`' || (c == '$' && next == '(')) {
      // Tested for double-quoted text as well, because substitutions still run there; the
      // operators below count only outside quotes.
      return true;
    } else if (!double_quoted && (c == ';' || c == '\n' || c == '>' || c == '<' || c == '|')) {
      return true;
    } else if (!double_quoted && c == '&' && (next == '&' || !text::is_blank(command.substr(i + 1)))) {
      // A "&" with only blanks behind it puts a single command in the background and does not
      // count: "ls &" is not compound, "ls & pwd" is.
      return true;
    }
  }
  return false;
}

bool same_reading(const Line& a, const Line& b) {
  // Two unreadable lines are never equal, since nothing is known about either. The shape covers
  // structure, joints and loop lists but names a simple command only by number, as C0, so the
  // words are compared one by one below. "ls  -l" and "ls -l" read the same.
  if (!a.readable || !b.readable || a.shape != b.shape || a.commands.size() != b.commands.size()) return false;
  for (std::size_t k = 0; k < a.commands.size(); ++k) {
    const Command& x = a.commands[k];
    const Command& y = b.commands[k];
    if (!same_words(x.assignments, y.assignments) || !same_words(x.words, y.words) ||
        !same_redirections(x.redirections, y.redirections)) {
      return false;
    }
  }
  return same_redirections(a.compound_redirections, b.compound_redirections);
}

}  // namespace korvane::security::shell
