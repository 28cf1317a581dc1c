/*
 * Turns one line of JSON event output into a short, readable activity: a kind, a text to show, and
 * where known the tool, token total and refused command. A line is trimmed, parsed and unwrapped
 * to its inner part, then classified as a tool call, a finished step or reasoning; other events
 * give no activity. For tool calls the text joins a verb to a detail whose paths are made relative
 * before it is cut to length. A second pass can later rewrite a finished activity's text against a
 * particular worktree, leaving its other fields alone. No state is kept between calls beyond
 * constant tables and compiled patterns.
 */
#include "core/agent/activity.hpp"

#include <algorithm>
#include <array>
#include <regex>
#include <vector>

#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::agent {
namespace {

// Counted in UTF-8 characters, not bytes, with the ellipsis included.
constexpr std::size_t kDetailLimit = 90;

// Keep these in lower case: they are searched for in error text that error_text_of has already
// lowered, so a capital letter here would never match.
const std::array<std::string_view, 10> kRefusalMarkers = {
    "specified a rule which prevents", "rule prevents",        "permission denied",    "blocked by command safety",
    "not allowed by configuration",    "denied by rule",       "command is blocked",   "requires approval",
    "permission is denied",            "operation not permitted",
};

std::string verb_of(const std::string& tool) {
  static const std::array<std::pair<std::string_view, std::string_view>, 12> verbs = {{
      {"bash", "Running"},
      {"read", "Reading"},
      {"write", "Writing"},
      {"edit", "Editing"},
      {"patch", "Editing"},
      {"grep", "Searching"},
      {"glob", "Finding"},
      {"list", "Listing"},
      {"webfetch", "Fetching"},
      {"todowrite", "Planning"},
      {"todoread", "Reviewing plan"},
      {"task", "Delegating"},
  }};
  for (const auto& [name, verb] : verbs) {
    if (name == tool) return std::string(verb);
  }
  return "Running " + tool;
}

std::optional<std::string> non_blank_text(const Json& object, std::string_view key) {
  auto value = json::get_string(object, key);
  if (!value || text::is_blank(*value)) return std::nullopt;
  return value;
}

// Whitespace is collapsed before measuring, so newlines and indentation don't use up the limit. A
// value of 91 characters keeps its first 89 and gains the ellipsis, making 90.
std::string shorten(const std::string& value) {
  std::string collapsed = text::collapse_whitespace(value);
  if (text::utf8_length(collapsed) > kDetailLimit) collapsed = text::utf8_head_chars(collapsed, kDetailLimit - 1) + "…";
  return collapsed;
}

// The size check leaves a lone "/" as it is instead of emptying it.
std::string with_slashes(std::string value) {
  std::replace(value.begin(), value.end(), '\\', '/');
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

// Spellings under which a path may mention the workspace: as given and with links resolved, for
// both the workspace and its parent. Resolving consults the file system, and a failure yields an
// empty path, which the loop skips.
std::vector<std::string> workspace_roots(const std::filesystem::path& workspace) {
  std::error_code ignored;
  const std::filesystem::path parent = workspace.parent_path();
  std::vector<std::string> roots;
  for (const auto& candidate : {workspace, std::filesystem::weakly_canonical(workspace, ignored), parent,
                                std::filesystem::weakly_canonical(parent, ignored)}) {
    const std::string root = with_slashes(candidate.string());
    // These would match nearly anywhere: with "/" as a root every slash in a text would be
    // removed, and "." would match any full stop.
    if (root.empty() || root == "/" || root == ".") continue;
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  }
  // Longest first, because relativize stops at the first root it finds. With /home/u ahead of
  // /home/u/app, the file /home/u/app/a.cpp would come out as app/a.cpp instead of a.cpp.
  std::stable_sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return roots;
}

void replace_all(std::string& value, const std::string& from, const std::string& to) {
  // An empty pattern is found at every position, so the loop below would not end.
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = value.find(from, at)) != std::string::npos) {
    value.replace(at, from.size(), to);
    // Continues after the inserted text, so a replacement is never itself searched again.
    at += to.size();
  }
}

// The detail of a tool call: a title, else a path-like input, else the tool.
std::string detail_of(const Json& state, const Json& node, const std::string& tool, const Workspace& workspace) {
  // Paths are made relative before shortening; cutting first could break a root in the middle and
  // leave it unrecognised.
  auto finish = [&](const std::string& value) {
    return shorten(workspace ? relativize(value, *workspace) : value);
  };
  // Titles in both objects are tried before either input, so a title on the node wins over a
  // command in the state.
  for (const Json* source : {&state, &node}) {
    if (auto title = non_blank_text(*source, "title")) return finish(*title);
  }
  for (const Json* source : {&state, &node}) {
    if (const Json* input = json::get_object(*source, "input")) {
      for (const char* key : {"command", "filePath", "file_path", "path", "pattern", "query"}) {
        if (auto value = non_blank_text(*input, key)) return finish(*value);
      }
    }
  }
  return tool;
}

// The refused shell command of a tool call, trimmed only.
std::optional<std::string> command_of(const Json& state, const Json& node) {
  // Unlike detail_of, this exhausts the state, its title included, before looking at the node.
  for (const Json* source : {&state, &node}) {
    if (const Json* input = json::get_object(*source, "input")) {
      for (const char* key : {"command", "cmd", "script", "query"}) {
        if (auto value = non_blank_text(*input, key)) return text::trim(*value);
      }
      if (const Json* args = json::get_array(*input, "args"); args && !args->empty()) {
        std::vector<std::string> parts;
        // Arguments are joined with plain spaces and no quoting, and non-strings are written as
        // JSON: ["git", "log", 5] becomes git log 5.
        for (const auto& arg : *args) parts.push_back(arg.is_string() ? arg.get<std::string>() : arg.dump());
        const std::string joined = text::join(parts, " ");
        if (!text::is_blank(joined)) return text::trim(joined);
      }
    }
    for (const char* key : {"command", "cmd", "script"}) {
      if (auto value = non_blank_text(*source, key)) return text::trim(*value);
    }
    if (auto title = non_blank_text(*source, "title")) return text::trim(*title);
  }
  return std::nullopt;
}

// The first error that is present and not null decides, even if it is an empty string. An object
// is dumped whole, so a marker is found however deeply its message is nested.
std::string error_text_of(const Json& state, const Json& node) {
  for (const Json* source : {&state, &node}) {
    const Json* error = json::member(*source, "error");
    if (!error || error->is_null()) continue;
    return text::lower_ascii(error->is_string() ? error->get<std::string>() : error->dump());
  }
  return {};
}

std::optional<Activity> summarize_tool(const Json& node, const Workspace& workspace) {
  const std::string tool = json::get_string(node, "tool").value_or("tool");
  // Static, so that the reference below stays valid when the node has no state.
  static const Json empty = Json::object();
  const Json* state_ptr = json::get_object(node, "state");
  const Json& state = state_ptr ? *state_ptr : empty;
  const std::string status = json::get_string(state, "status").value_or("");

  // Handled ahead of the status, so a call to an unavailable tool is reported as an error whatever
  // status it carries.
  if (tool == "invalid") {
    std::optional<std::string> requested;
    if (const Json* input = json::get_object(state, "input")) requested = json::get_string(*input, "tool");
    Activity activity{"tool-error", "", "invalid", std::nullopt, std::nullopt};
    activity.text = requested && !requested->empty()
                        ? "Model tool call rejected: '" + *requested + "' is unavailable"
                        : "Model tool call rejected: the requested tool is unavailable";
    return activity;
  }

  const std::string error = error_text_of(state, node);
  const std::string detail = detail_of(state, node, tool, workspace);
  if (status == "error") {
    // Refusals are tested before missing files, so an error text containing both kinds of wording
    // counts as blocked.
    const bool refused = std::any_of(kRefusalMarkers.begin(), kRefusalMarkers.end(),
                                     [&](std::string_view marker) { return error.find(marker) != std::string::npos; });
    if (refused) {
      std::optional<std::string> command = command_of(state, node);
      // A command that merely repeats the tool's name is dropped, and the detail takes its place.
      // Otherwise the command keeps its full length and absolute paths, unlike the detail in the
      // text.
      if (command && text::collapse_whitespace(*command) == tool) command.reset();
      return Activity{"tool-blocked", "Blocked by command safety: " + detail, tool, std::nullopt,
                      command ? text::collapse_whitespace(*command) : detail};
    }
    if (error.find("file not found") != std::string::npos || error.find("enoent") != std::string::npos) {
      return Activity{"tool-error", "File not found: " + detail, tool, std::nullopt, std::nullopt};
    }
    return Activity{"tool-error", "Tool call could not complete: " + verb_of(tool) + " " + detail, tool,
                    std::nullopt, std::nullopt};
  }
  // Any status other than "error", including none, ends here.
  return Activity{"tool", verb_of(tool) + " " + detail, tool, std::nullopt, std::nullopt};
}

}  // namespace

// Absent optionals are written as null, so all five keys are present in every object.
Json Activity::to_json() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["text"] = text;
  out["tool"] = tool ? Json(*tool) : Json(nullptr);
  out["total_tokens"] = total_tokens ? Json(*total_tokens) : Json(nullptr);
  out["command"] = command ? Json(*command) : Json(nullptr);
  return out;
}

// Only the first root found is replaced. For workspace /home/u/app, /home/u/app/src/a.cpp becomes
// src/a.cpp, /home/u/lib/b.h becomes lib/b.h through the parent, and "cd /home/u/app" becomes "cd
// .".
std::string relativize(const std::string& value, const std::filesystem::path& workspace, bool* changed) {
  if (changed) *changed = false;
  std::string out = value;
  std::replace(out.begin(), out.end(), '\\', '/');
  for (const std::string& root : workspace_roots(workspace)) {
    if (out.find(root + "/") != std::string::npos) {
      replace_all(out, root + "/", "");
    } else if (out.find(root) != std::string::npos) {
      replace_all(out, root, ".");
    } else {
      continue;
    }
    if (changed) *changed = true;
    return out;
  }
  // Returns the input rather than the working copy, so backslashes survive in text that mentions
  // no root, such as a regular expression.
  return value;
}

std::optional<Activity> summarize_event(const Json& event, const Workspace& workspace) {
  if (!event.is_object()) return std::nullopt;
  const Json* part = json::get_object(event, "part");
  const Json& node = part ? *part : event;
  const Json* type = json::member(node, "type");
  const auto type_text = json::get_string(node, "type");
  // A node without a type still counts as a tool call if it names a tool; one with a different
  // type does not.
  if ((type_text && *type_text == "tool") || (!type && json::get_string(node, "tool"))) {
    return summarize_tool(node, workspace);
  }
  if (type_text && *type_text == "step-finish") {
    Activity activity{"step", "Thinking", std::nullopt, std::nullopt, std::nullopt};
    if (const Json* tokens = json::get_object(node, "tokens")) activity.total_tokens = json::get_integer(*tokens, "total");
    return activity;
  }
  if (type_text && *type_text == "reasoning") {
    return Activity{"reasoning", "Reasoning", std::nullopt, std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

std::optional<Activity> summarize_line(std::string_view line, const Workspace& workspace) {
  const std::string_view stripped = text::trim_view(line);
  // A cheap test that spares ordinary log lines the cost of a parse.
  if (stripped.empty() || stripped.front() != '{') return std::nullopt;
  const auto event = json::try_parse(stripped);
  if (!event) return std::nullopt;
  return summarize_event(*event, workspace);
}

// Looks at neither type nor status, so it answers for any event in which command_of finds
// something; the caller decides whether the event matters.
std::optional<std::string> shell_command_of(std::string_view line) {
  const std::string_view stripped = text::trim_view(line);
  if (stripped.empty() || stripped.front() != '{') return std::nullopt;
  const auto event = json::try_parse(stripped);
  if (!event || !event->is_object()) return std::nullopt;
  const Json* part = json::get_object(*event, "part");
  const Json& node = part ? *part : *event;
  static const Json empty = Json::object();
  const Json* state = json::get_object(node, "state");
  return command_of(state ? *state : empty, node);
}

Activity relative_activity(const Activity& activity, const std::filesystem::path& worktree) {
  bool changed = false;
  std::string text = relativize(activity.text, worktree, &changed);
  if (!changed) {
    // Reached when the given worktree isn't mentioned, for instance when the path lies in another
    // one. One or two names after worktrees/ are taken as the worktree and the remainder is
    // captured: /w/.korvane/worktrees/r1/t1/src/a.cpp gives src/a.cpp.
    static const std::regex worktree_path(
        R"re(/(?:[^\s"']*/)?\.korvane/worktrees/[^/\s"']+(?:/[^/\s"']+)?(?:/([^\s"']*))?)re");
    std::smatch match;
    if (std::regex_search(text, match, worktree_path)) {
      // The remainder may end in the ellipsis left by shorten. That and the slashes around it are
      // stripped, so "src/…" gives src, while a bare "…" leaves nothing and becomes ".".
      std::string rest = match[1].matched ? match[1].str() : std::string();
      std::string replacement;
      if (rest.empty()) {
        replacement = ".";
      } else if (rest.ends_with("…")) {
        while (rest.ends_with("…")) rest.resize(rest.size() - std::string_view("…").size());
        while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        replacement = rest.empty() ? "." : rest;
      } else {
        replacement = rest;
      }
      // The match points into text, so the new string must be fully built before it is assigned.
      text = match.prefix().str() + replacement + match.suffix().str();
    } else if (text.find(".korvane/worktrees/") != std::string::npos) {
      // Catches a path that stops right after worktrees/, where the first pattern finds no name:
      // "ls /w/.korvane/worktrees/" becomes "ls .".
      static const std::regex any_run(R"re(/[^\s"']*\.korvane/worktrees/[^\s"']*)re");
      text = std::regex_replace(text, any_run, ".");
    }
  }
  if (text == activity.text) return activity;
  Activity out = activity;
  out.text = std::move(text);
  return out;
}

}  // namespace korvane::agent
