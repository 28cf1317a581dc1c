#pragma once
// The desktop bridge protocol, version 1: one JSON object per line. Commands
// arrive on standard input; responses and events leave on standard output.

#include <exception>
#include <optional>
#include <string>

#include "core/support/json.hpp"

namespace korvane::bridge {

inline constexpr int PROTOCOL_VERSION = 1;
// The program version, sent in "bridge.ready" and "app.ping".
inline constexpr const char* VERSION = "0.8.10";

struct DesktopCommand {
  std::int64_t protocol = PROTOCOL_VERSION;
  std::string id;
  std::string type = "command";
  std::string command;
  Json payload = Json::object();

  // Validates one parsed line; any undeclared key is refused.
  static DesktopCommand from_json(const Json& value);
};

// The deepest nesting of arrays and objects a command line may have. A deeper
// line is refused before it is parsed: copying such a value recurses once per
// level and would take the stack.
inline constexpr int MAX_NESTING = 256;

// Reads one command line: refuses one nested deeper than MAX_NESTING, parses
// it, validates it and checks its protocol. Fails with the text of the
// "invalid_request" answer; `request_id` is then the line's own text `id`
// when it has one (left as it was otherwise).
DesktopCommand read_command_line(std::string_view line, std::string& request_id);

struct DesktopError {
  std::string code;
  std::string message;
  bool retryable = false;
  Json detail = Json::object();  // always empty
};

// The protocol error of a failed command, by the kind of its exception.
DesktopError error_for(const std::exception_ptr& error);
// The first line of an error's trimmed text cut to 500 characters, or the
// name of its kind when it has no text.
std::string concise_error(const std::exception_ptr& error);

// Complete lines (with their LF), compact JSON with top-level nulls left out.
std::string response_line(const std::string& id, const Json& data);
std::string error_line(const std::string& id, const DesktopError& error);
std::string event_line(std::string_view event, const Json& data);

}  // namespace korvane::bridge
