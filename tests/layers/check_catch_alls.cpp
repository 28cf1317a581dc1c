// check-catch-alls: fails when a handler of the core that catches an error of
// any kind could stop a cancellation. A cancellation is an exception
// (asio's operation_aborted in a std::system_error) raised by a wait, so
// every handler whose type it fits (`...`, std::exception,
// std::runtime_error, std::system_error) must have one of these forms:
//   passes   its first statement is `rethrow_cancellation();`
//   rethrows it ends with `throw;` and has no way out before it
//   keeps    it only keeps the exception (`x = std::current_exception();`),
//            and the file rethrows x: a clean-up that waits cannot stand
//            in a handler, so it runs after it
//   asks     its try block only rethrows a kept exception and it returns
//            an answer about it: the caller still holds the exception
//   no wait  its try block neither waits (co_await) nor rethrows a kept
//            exception, so no cancellation can reach it
//
// Usage: check-catch-alls <folder>   (every .cpp and .hpp below it but the
// unit tests, *_test.cpp)

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "source_text.hpp"

namespace fs = std::filesystem;
using namespace source_text;

namespace {

std::size_t skip_space_back(const std::string& code, std::size_t at) {
  while (at > 0 && std::isspace(static_cast<unsigned char>(code[at]))) --at;
  return at;
}

bool has_word(const std::string& text, const std::string& word) {
  return std::regex_search(text, std::regex("\\b" + word + "\\b"));
}

struct Catch {
  std::size_t line = 0;
  std::string type;     // as written
  std::string body;     // the handler, without its braces
  std::string attempt;  // the try block, without its braces
};

// The try block of the handler whose `catch` keyword is at `at`: the block
// before it, or before the handlers in front of it.
std::optional<std::string> try_block_of(const std::string& code, std::size_t at) {
  std::size_t end = skip_space_back(code, at - 1);
  while (code[end] == '}') {
    const auto open = matching(code, end);
    if (!open) return std::nullopt;
    const std::size_t before = skip_space_back(code, *open - 1);
    if (before >= 2 && code.compare(before - 2, 3, "try") == 0 && (before < 3 || !is_word(code[before - 3]))) {
      return code.substr(*open + 1, end - *open - 1);
    }
    if (code[before] != ')') return std::nullopt;
    const auto parameter = matching(code, before);
    if (!parameter) return std::nullopt;
    const std::size_t keyword = skip_space_back(code, *parameter - 1);
    if (keyword < 4 || code.compare(keyword - 4, 5, "catch") != 0) return std::nullopt;
    end = skip_space_back(code, keyword - 5);
  }
  return std::nullopt;
}

std::vector<Catch> catches_in(const std::string& code, std::vector<std::string>& unreadable) {
  std::vector<Catch> out;
  const std::regex keyword("\\bcatch\\s*\\(");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), keyword); it != std::sregex_iterator(); ++it) {
    const std::size_t at = static_cast<std::size_t>(it->position());
    const std::size_t open = at + static_cast<std::size_t>(it->length()) - 1;
    const std::size_t line = static_cast<std::size_t>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n')) + 1;
    const auto close = matching(code, open);
    std::size_t brace = close ? *close + 1 : code.size();
    while (brace < code.size() && std::isspace(static_cast<unsigned char>(code[brace]))) ++brace;
    const auto body_end = brace < code.size() && code[brace] == '{' ? matching(code, brace) : std::nullopt;
    const auto attempt = try_block_of(code, at);
    if (!close || !body_end || !attempt) {
      unreadable.push_back(std::to_string(line));
      continue;
    }
    Catch found;
    found.line = line;
    found.type = code.substr(open + 1, *close - open - 1);
    found.body = code.substr(brace + 1, *body_end - brace - 1);
    found.attempt = *attempt;
    out.push_back(std::move(found));
  }
  return out;
}

// True for a handler a cancellation fits: any exception, or one of the
// classes of std::system_error's line.
bool catches_any_error(const std::string& type) {
  const std::string written = squeezed(type);
  if (written == "...") return true;
  static const std::regex kinds("^(const)?(std::)?(exception|runtime_error|system_error)(const)?[&*]?\\w*$");
  return std::regex_match(written, kinds);
}

// The name a keeping handler stores into ("failure", "all.failures[i]" ->
// "failures"), or nullopt when the handler does anything more.
std::optional<std::string> kept_name(const std::string& body) {
  static const std::regex keep("^(if\\(!([\\w.>\\-\\[\\]]+)\\))?([\\w.>\\-\\[\\]]+)=std::current_exception\\(\\);$");
  std::smatch match;
  const std::string text = squeezed(body);
  if (!std::regex_match(text, match, keep)) return std::nullopt;
  std::string target = match[3].str();
  if (const auto bracket = target.find('['); bracket != std::string::npos) target.resize(bracket);
  const auto dot = target.find_last_of(".>");
  return dot == std::string::npos ? target : target.substr(dot + 1);
}

// The form the rule accepts the handler in, or nullopt.
std::optional<std::string> form_of(const Catch& handler, const std::string& code) {
  const std::string body = squeezed(handler.body);
  if (body.starts_with("rethrow_cancellation();") || body.starts_with("korvane::rethrow_cancellation();")) {
    return "passes";
  }
  const bool leaves = has_word(handler.body, "return") || has_word(handler.body, "co_return") ||
                      has_word(handler.body, "break") || has_word(handler.body, "continue") ||
                      has_word(handler.body, "goto");
  // A `throw;` of its own: after `if (...)` or `else` it would rethrow only
  // sometimes.
  static const std::regex rethrow_last("(^|[;{}])throw;$");
  if (std::regex_search(body, rethrow_last) && !leaves) return "rethrows";
  if (body.find("error_for(std::current_exception())") != std::string::npos) return "answers";
  if (const auto name = kept_name(handler.body)) {
    // Rethrown here, or handed to the caller through a parameter.
    if (std::regex_search(code, std::regex("rethrow_exception\\s*\\([^;]*\\b" + *name + "\\b")) ||
        std::regex_search(code, std::regex("std::exception_ptr\\s*&\\s*" + *name + "\\b"))) {
      return "keeps";
    }
  }
  static const std::regex only_rethrow("^(std::)?rethrow_exception\\([^;]*\\);$");
  static const std::regex ends_returning("return[^;]*;\\}*$");
  if (std::regex_match(squeezed(handler.attempt), only_rethrow) && std::regex_search(body, ends_returning)) {
    return "asks";
  }
  if (!has_word(handler.attempt, "co_await") && !has_word(handler.attempt, "rethrow_exception")) return "no wait";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <folder>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with("_test.cpp")) continue;
    if (name.ends_with(".cpp") || name.ends_with(".hpp")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  std::map<std::string, int> forms;
  int faults = 0;
  for (const fs::path& file : files) {
    const std::string code = code_only(read_file(file));
    const std::string shown = fs::relative(file, folder).string();
    std::vector<std::string> unreadable;
    for (const Catch& handler : catches_in(code, unreadable)) {
      if (!catches_any_error(handler.type)) continue;
      if (const auto form = form_of(handler, code)) {
        ++forms[*form];
        continue;
      }
      ++faults;
      std::cout << shown << ":" << handler.line << ": catch (" << handler.type
                << ") may stop a cancellation: start the handler with rethrow_cancellation(), "
                   "or catch only the errors meant\n";
    }
    for (const std::string& line : unreadable) {
      ++faults;
      std::cout << shown << ":" << line << ": a catch this check cannot read\n";
    }
  }
  int total = 0;
  std::cout << "catch-alls by form:";
  for (const auto& [form, count] : forms) {
    std::cout << " " << form << " " << count;
    total += count;
  }
  std::cout << "; " << total << " pass a cancellation on, " << faults << " may not\n";
  return faults == 0 ? 0 : 1;
}
