// check-unnamed-names: fails when two source files of one program declare
// the same name in an unnamed namespace. The build compiles a target's files
// in batches, several files as one translation unit, so two such helpers
// meet: with the same signature the batch no longer compiles, and with
// different parameters they become overloads of each other, and a call may
// silently take the other file's helper. Which files share a batch changes
// as files are added, and a batch spans folders, so the names must differ
// within the whole program.
//
// A folder given is a library (its sources) and the unit-test program
// beside it (its *_test.cpp files): two groups. `--program NAME FILE...`
// names one more group, the files of one program listed by the build;
// `@LIST` stands for the files LIST names, one a line.
// A name counts with the named namespaces around its unnamed one, since
// only names of one namespace meet. Operators are left out: they are
// overloaded on the file's own types; so
// are aliases that name the same type in each file
// (`using Words = std::vector<Word>;`), which C++ lets a translation unit
// repeat.
//
// Usage: check-unnamed-names <folder>... [--program <name> <file|@list>...]...

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "source_text.hpp"

namespace fs = std::filesystem;
using namespace source_text;

namespace {

// Preprocessor lines blanked too: a macro is not a declaration.
std::string declarations_only(const std::string& text) {
  std::string code = code_only(text);
  std::size_t line = 0;
  while (line < code.size()) {
    const std::size_t end = std::min(code.find('\n', line), code.size());
    const std::size_t first = code.find_first_not_of(" \t", line);
    if (first < end && code[first] == '#') std::fill(code.begin() + first, code.begin() + end, ' ');
    line = end + 1;
  }
  return code;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + ' ') {
    if (is_word(c)) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// The head of a declaration without a leading `template <...>`.
std::string without_template(const std::string& head) {
  const std::size_t start = head.find_first_not_of(" \t\n");
  if (start == std::string::npos || head.compare(start, 8, "template") != 0) return head;
  const std::size_t open = head.find('<', start);
  if (open == std::string::npos) return head;
  int depth = 0;
  for (std::size_t k = open; k < head.size(); ++k) {
    if (head[k] == '<') ++depth;
    if (head[k] == '>' && --depth == 0) return without_template(head.substr(k + 1));
  }
  return head;
}

// The name one declaration of an unnamed namespace introduces, from the
// text before its body or its end; empty when it introduces none this
// check follows (using-directives, nested namespaces, operators).
std::string declared_name(const std::string& whole_head) {
  const std::string head = without_template(whole_head);
  const std::vector<std::string> words = words_of(head);
  if (words.empty()) return {};
  const std::string& first = words.front();
  if (first == "namespace" || first == "static_assert" || first == "extern" || first == "friend") return {};
  if (head.find("operator") != std::string::npos) return {};
  if (first == "using") {
    const std::size_t equals = head.find('=');
    if (equals == std::string::npos) return {};
    const std::vector<std::string> alias = words_of(head.substr(0, equals));
    return alias.size() == 2 ? alias.back() : std::string{};
  }
  if (first == "struct" || first == "class" || first == "union" || first == "enum") {
    std::size_t at = 1;
    if (first == "enum" && at < words.size() && (words[at] == "class" || words[at] == "struct")) ++at;
    return at < words.size() ? words[at] : std::string{};
  }
  // A function or a variable: the last word before its parameters, its
  // initialiser or its array bound, outside template arguments.
  int angles = 0;
  std::size_t stop = head.size();
  for (std::size_t k = 0; k < head.size(); ++k) {
    const char c = head[k];
    if (c == '<') ++angles;
    if (c == '>' && angles > 0) --angles;
    if (angles == 0 && (c == '(' || c == '=' || c == '[' || c == '{')) {
      stop = k;
      break;
    }
  }
  // A lone word before parentheses is a macro's use (TEST(...) {...}): a
  // function or a variable has a type before its name.
  const std::vector<std::string> before = words_of(head.substr(0, stop));
  return before.size() < 2 ? std::string{} : before.back();
}

struct Name {
  std::string name;
  std::size_t line = 0;
  std::string alias;  // for `using name = type;`, the type without spaces
};


std::size_t line_at(const std::string& code, std::size_t at) {
  return static_cast<std::size_t>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
}

// The declarations directly in the unnamed namespace whose body spans
// [begin, end) of `code`.
void names_in_body(const std::string& code, std::size_t begin, std::size_t end, std::vector<Name>& names) {
  std::size_t at = begin;
  while (at < end) {
    const std::size_t start = code.find_first_not_of(" \t\n", at);
    if (start == std::string::npos || start >= end) return;
    int parens = 0;
    std::size_t k = start;
    std::size_t head_end = end;
    std::size_t next = end;
    for (; k < end; ++k) {
      if (code[k] == '(') ++parens;
      if (code[k] == ')') --parens;
      if (parens != 0) continue;
      if (code[k] == ';') {
        head_end = k;
        next = k + 1;
        break;
      }
      if (code[k] == '{') {
        head_end = k;
        const std::size_t close = matching(code, k).value_or(end - 1);
        const std::size_t after = code.find_first_not_of(" \t\n", close + 1);
        next = after != std::string::npos && after < end && code[after] == ';' ? after + 1 : close + 1;
        break;
      }
    }
    const std::string head = code.substr(start, head_end - start);
    const std::string name = declared_name(head);
    const std::size_t equals = head.find('=');
    const bool alias = head.compare(0, 5, "using") == 0 && equals != std::string::npos;
    if (!name.empty()) names.push_back({name, line_at(code, start), alias ? squeezed(head.substr(equals + 1)) : ""});
    at = next;
  }
}

// The named namespaces whose bodies hold `position`, as `a::b::` (empty at
// the top). Names of unnamed namespaces inside different named ones do not
// meet, even in one translation unit.
std::string enclosing_namespaces(const std::string& code, std::size_t position) {
  std::string path;
  std::size_t at = 0;
  while ((at = code.find("namespace", at)) != std::string::npos && at < position) {
    const bool whole_word = (at == 0 || !is_word(code[at - 1])) && !is_word(code[at + 9]);
    at += 9;
    if (!whole_word) continue;
    std::size_t k = code.find_first_not_of(" \t\n", at);
    const std::size_t name_start = k;
    while (k < code.size() && (is_word(code[k]) || code[k] == ':')) ++k;
    const std::string name = code.substr(name_start, k - name_start);
    const std::size_t open = code.find_first_not_of(" \t\n", k);
    if (name.empty() || open == std::string::npos || code[open] != '{' || open > position) continue;
    if (matching(code, open).value_or(code.size()) > position) path += name + "::";
  }
  return path;
}

// Every name that the file's unnamed namespaces introduce, once each, with
// the named namespaces around it.
std::vector<Name> unnamed_names(const std::string& code) {
  std::vector<Name> names;
  std::size_t at = 0;
  while ((at = code.find("namespace", at)) != std::string::npos) {
    const bool whole_word = (at == 0 || !is_word(code[at - 1])) && !is_word(code[at + 9]);
    const std::size_t open = code.find_first_not_of(" \t\n", at + 9);
    at += 9;
    if (!whole_word || open == std::string::npos || code[open] != '{') continue;
    const std::size_t close = matching(code, open).value_or(code.size());
    const std::size_t first = names.size();
    names_in_body(code, open + 1, close, names);
    const std::string outer = enclosing_namespaces(code, open);
    for (std::size_t i = first; i < names.size(); ++i) names[i].name = outer + names[i].name;
    at = close;
  }
  std::vector<Name> once;
  std::set<std::string> seen;
  for (const Name& name : names) {
    if (seen.insert(name.name).second) once.push_back(name);
  }
  return once;
}

struct Place {
  std::string file;
  std::size_t line = 0;
  std::string alias;
};

bool one_alias(const std::vector<Place>& places) {
  return std::all_of(places.begin(), places.end(),
                     [&](const Place& place) { return !place.alias.empty() && place.alias == places.front().alias; });
}

using Groups = std::map<std::string, std::map<std::string, std::vector<Place>>>;  // group -> name -> where

void read_into(Groups& groups, const std::string& group, const fs::path& file, const std::string& shown) {
  for (const Name& name : unnamed_names(declarations_only(read_file(file)))) {
    groups[group][name.name].push_back({shown, name.line, name.alias});
  }
}

// Every .cpp below ROOT: its library sources and its unit tests.
std::size_t read_folder(Groups& groups, const fs::path& root) {
  std::size_t files = 0;
  const std::string program = root.filename().string();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string file_name = entry.path().filename().string();
    if (!entry.is_regular_file() || !file_name.ends_with(".cpp")) continue;
    ++files;
    const std::string group = program + (file_name.ends_with("_test.cpp") ? " (unit tests)" : "");
    read_into(groups, group, entry.path(), fs::relative(entry.path(), root.parent_path()).string());
  }
  return files;
}

// FILE itself, or for @LIST the files LIST names, one a line.
std::vector<std::string> files_named(const std::string& argument) {
  if (!argument.starts_with("@")) return {argument};
  std::vector<std::string> files;
  std::istringstream lines(read_file(argument.substr(1)));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) files.push_back(line);
  }
  return files;
}

// The files of one program, shown from the folder that holds them all.
void read_program(Groups& groups, const std::string& program, const std::vector<fs::path>& files) {
  fs::path common = files.front().parent_path();
  for (const fs::path& file : files) {
    while (!common.empty() && fs::relative(file, common).string().starts_with("..")) common = common.parent_path();
  }
  for (const fs::path& file : files) read_into(groups, program, file, fs::relative(file, common.parent_path()).string());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    std::cerr << "usage: " << argv[0] << " <folder>... [--program <name> <file>...]...\n";
    return 2;
  }
  Groups groups;
  std::size_t files = 0;
  for (std::size_t i = 0; i < arguments.size();) {
    if (arguments[i] != "--program") {
      files += read_folder(groups, fs::absolute(arguments[i++]).lexically_normal());
      continue;
    }
    if (i + 2 >= arguments.size()) {
      std::cerr << "--program needs a name and at least one file\n";
      return 2;
    }
    const std::string program = arguments[i + 1];
    std::vector<fs::path> listed;
    for (i += 2; i < arguments.size() && arguments[i] != "--program"; ++i) {
      for (const std::string& file : files_named(arguments[i])) listed.push_back(fs::absolute(file).lexically_normal());
    }
    if (listed.empty()) {
      std::cerr << "--program " << program << " lists no file\n";
      return 2;
    }
    read_program(groups, program, listed);
    files += listed.size();
  }

  std::size_t names = 0;
  std::size_t clashes = 0;
  for (auto& [group, by_name] : groups) {
    for (auto& [name, places] : by_name) {
      ++names;
      if (places.size() < 2 || one_alias(places)) continue;
      ++clashes;
      std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.file < b.file; });
      std::cout << group << ": " << name << " is declared in unnamed namespaces of";
      for (const Place& place : places) std::cout << " " << place.file << ":" << place.line;
      std::cout << "\n";
    }
  }
  std::cout << names << " names in unnamed namespaces of " << files << " files, " << clashes
            << (clashes == 1 ? " clash" : " clashes") << " within a program\n";
  return clashes == 0 ? 0 : 1;
}
