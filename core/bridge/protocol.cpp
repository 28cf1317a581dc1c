#include "core/bridge/protocol.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/support/errors.hpp"
#include "core/support/record.hpp"
#include "core/support/text.hpp"

namespace korvane::bridge {
namespace {

void check_length(const std::string& value, const std::string& path) {
  const std::size_t length = text::utf8_length(value);
  if (length < 1) record::fail(path, "must not be empty");
  if (length > 128) record::fail(path, "must be at most 128 characters");
}

struct Kind {
  const char* code;
  bool retryable;
};

Kind kind_of_errno(int number) {
  switch (number) {
    case ENOENT:
    case ENOTDIR:
      return {"not_found", false};
    case EACCES:
    case EPERM:
      return {"permission_denied", false};
    case ETIMEDOUT:
      return {"timeout", true};
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return {"connection_error", true};
    default:
      return {"core_error", false};
  }
}

Kind kind_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ValidationError&) {
    return {"validation_error", false};
  } catch (const NotFoundError&) {
    return {"not_found", false};
  } catch (const PermissionError&) {
    return {"permission_denied", false};
  } catch (const TimeoutError&) {
    return {"timeout", true};
  } catch (const ConnectionError&) {
    return {"connection_error", true};
  } catch (const InvalidArgument&) {
    return {"invalid_argument", false};
  } catch (const Json::parse_error&) {
    return {"invalid_argument", false};
  } catch (const std::invalid_argument&) {
    return {"invalid_argument", false};
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category()) {
      return kind_of_errno(e.code().value());
    }
    return {"core_error", false};
  } catch (...) {
    return {"core_error", false};
  }
}

std::string kind_name(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.kind_name();
  } catch (const std::filesystem::filesystem_error&) {
    return "FileSystemError";
  } catch (const std::system_error&) {
    return "SystemError";
  } catch (...) {
    return "Error";
  }
}

// True when arrays and objects nest deeper than `limit` anywhere in the text
// (brackets inside strings do not count).
bool nested_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

DesktopCommand read_command_line(std::string_view line, std::string& request_id) {
  if (nested_deeper_than(line, MAX_NESTING)) {
    throw InvalidArgument("Command line is nested more than " + std::to_string(MAX_NESTING) + " levels deep.");
  }
  const Json value = json::parse(line);
  if (value.is_object()) {
    if (auto id = json::get_string(value, "id")) request_id = *id;
  }
  DesktopCommand command = DesktopCommand::from_json(value);
  if (command.protocol != PROTOCOL_VERSION) {
    throw InvalidArgument("Unsupported protocol " + std::to_string(command.protocol) + "; expected 1.");
  }
  return command;
}

DesktopCommand DesktopCommand::from_json(const Json& value) {
  record::Reader reader(value, "DesktopCommand", record::UnknownKeys::refuse);
  DesktopCommand command;
  command.protocol = reader.optional<std::int64_t>("protocol", PROTOCOL_VERSION);
  command.id = reader.required<std::string>("id");
  check_length(command.id, reader.path_of("id"));
  command.type = reader.optional<std::string>("type", "command");
  if (command.type != "command") record::fail(reader.path_of("type"), "must be \"command\"");
  command.command = reader.required<std::string>("command");
  check_length(command.command, reader.path_of("command"));
  if (const Json* payload = reader.raw("payload")) {
    if (!payload->is_object()) record::fail(reader.path_of("payload"), "must be an object");
    command.payload = *payload;
  }
  reader.finish();
  return command;
}

std::string concise_error(const std::exception_ptr& error) {
  std::string message = text::trim(error_text(error));
  if (message.empty()) return kind_name(error);
  if (const auto end = message.find('\n'); end != std::string::npos) message.resize(end);
  return text::utf8_head_chars(text::trim(message), 500);
}

DesktopError error_for(const std::exception_ptr& error) {
  if (is_cancellation(error)) return {"cancelled", "Command cancelled.", true, Json::object()};
  const Kind kind = kind_of(error);
  return {kind.code, concise_error(error), kind.retryable, Json::object()};
}

// Put together as text, not as a document: a response is written for every
// command, and a document of five fields costs more to build than to print.
std::string response_line(const std::string& id, const Json& data) {
  std::string line = "{\"protocol\":" + std::to_string(PROTOCOL_VERSION) + ",\"id\":" + json::compact(Json(id)) +
                     ",\"type\":\"response\",\"ok\":true";
  if (!data.is_null()) {
    line += ",\"data\":";
    line += json::compact(data);
  }
  line += "}\n";
  return line;
}

std::string error_line(const std::string& id, const DesktopError& error) {
  Json line = Json::object();
  line["protocol"] = PROTOCOL_VERSION;
  line["id"] = id;
  line["type"] = "response";
  line["ok"] = false;
  line["error"] = Json{{"code", error.code},
                       {"message", error.message},
                       {"retryable", error.retryable},
                       {"detail", error.detail}};
  return json::compact(line) + "\n";
}

std::string event_line(std::string_view event, const Json& data) {
  Json line = Json::object();
  line["protocol"] = PROTOCOL_VERSION;
  line["type"] = "event";
  line["event"] = std::string(event);
  line["data"] = data.is_null() ? Json::object() : data;
  return json::compact(line) + "\n";
}

}  // namespace korvane::bridge
