#include "core/bridge/protocol.hpp"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/support/errors.hpp"
#include "core/support/record.hpp"
#include "core/support/text.hpp"

namespace korvane::bridge {
namespace {

void check_length(const std::string& value, const record::Reader& reader, std::string_view key) {
  const std::size_t length = text::utf8_length(value);
  if (length < 1) record::fail(reader.path_of(key), "must not be empty");
  if (length > 128) record::fail(reader.path_of(key), "must be at most 128 characters");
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

// Reads the usual line without the general parser, which costs more than
// the rest of a ping's answer: one object of declared members, each once,
// whose texts are printable ASCII without escapes, within the length limit,
// and whose protocol (if given) is 1; a payload is left to the parser alone.
// Any other line gives nullopt and takes the general road, which refuses it
// or reads it with the same result.
class PlainLine {
 public:
  explicit PlainLine(std::string_view line) : line_(line) {}

  std::optional<DesktopCommand> read() {
    DesktopCommand command;
    bool has_id = false, has_command = false, has_type = false, has_protocol = false, has_payload = false;
    if (!take('{')) return std::nullopt;
    do {
      const auto key = text();
      if (!key || !take(':')) return std::nullopt;
      if (*key == "id" && !std::exchange(has_id, true)) {
        if (!bounded_text(command.id)) return std::nullopt;
      } else if (*key == "command" && !std::exchange(has_command, true)) {
        if (!bounded_text(command.command)) return std::nullopt;
      } else if (*key == "type" && !std::exchange(has_type, true)) {
        if (!bounded_text(command.type) || command.type != "command") return std::nullopt;
      } else if (*key == "protocol" && !std::exchange(has_protocol, true)) {
        static_assert(PROTOCOL_VERSION == 1, "the plain road reads the protocol as the digit 1");
        if (!take('1') || (at_ < line_.size() && std::isdigit(static_cast<unsigned char>(line_[at_])))) {
          return std::nullopt;
        }
      } else if (*key == "payload" && !std::exchange(has_payload, true)) {
        skip_space();
        if (at_ >= line_.size() || line_[at_] != '{') return std::nullopt;
        // The payload is all the line nests; a line too deep is refused on
        // the general road, before anything parses it.
        if (nested_deeper_than(line_.substr(at_), MAX_NESTING - 1)) return std::nullopt;
        auto payload = json::decode_first_value(line_, at_);
        if (!payload) return std::nullopt;
        command.payload = std::move(payload->first);
        at_ = payload->second;
      } else {
        return std::nullopt;
      }
    } while (take(','));
    if (!take('}')) return std::nullopt;
    skip_space();
    if (at_ != line_.size() || !has_id || !has_command) return std::nullopt;
    return command;
  }

 private:
  // JSON's white space, as the parser skips it.
  void skip_space() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\n' || line_[at_] == '\r')) {
      ++at_;
    }
  }
  bool take(char c) {
    skip_space();
    if (at_ >= line_.size() || line_[at_] != c) return false;
    ++at_;
    return true;
  }
  std::optional<std::string_view> text() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at_;
    for (; at_ < line_.size(); ++at_) {
      const char c = line_[at_];
      if (c == '"') return line_.substr(start, at_++ - start);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }
  // A text of 1 to 128 characters, as check_length demands.
  bool bounded_text(std::string& out) {
    const auto value = text();
    if (!value || value->empty() || value->size() > 128) return false;
    out = *value;
    return true;
  }

  std::string_view line_;
  std::size_t at_ = 0;
};

// What the parser takes that is not JSON: it ends its input at a NUL byte,
// so that "{...}" followed by a NUL and anything at all reads as the object,
// and it skips a byte-order mark before the text. A JSON text has neither (a
// control character is no white space, and inside a text it is escaped).
// The short road takes neither either: they reach only the general one.
void refuse_what_is_not_json(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) {
    throw InvalidArgument("Invalid JSON: a command line holds a NUL byte.");
  }
  if (line.starts_with("\xEF\xBB\xBF")) {
    throw InvalidArgument("Invalid JSON: a command line starts with a byte-order mark.");
  }
}

}  // namespace

DesktopCommand read_command_line(std::string_view line, std::string& request_id) {
  if (auto command = PlainLine(line).read()) {
    request_id = command->id;
    return std::move(*command);
  }
  refuse_what_is_not_json(line);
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
  check_length(command.id, reader, "id");
  command.type = reader.optional<std::string>("type", "command");
  if (command.type != "command") record::fail(reader.path_of("type"), "must be \"command\"");
  command.command = reader.required<std::string>("command");
  check_length(command.command, reader, "command");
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
  std::string line;
  line.reserve(128);  // most answers fit: one allocation
  line += "{\"protocol\":";
  line += std::to_string(PROTOCOL_VERSION);
  line += ",\"id\":";
  json::append_quoted(line, id);
  line += ",\"type\":\"response\",\"ok\":true";
  if (!data.is_null()) {
    line += ",\"data\":";
    json::append_compact(line, data);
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
