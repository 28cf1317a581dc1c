// Command lines read on the short road (the usual shape, without the general
// parser) must come out exactly as the general road reads or refuses them.
#include "core/bridge/protocol.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "core/support/errors.hpp"

namespace korvane::bridge {
namespace {

// A read command, or the text of its refusal.
using Outcome = std::variant<DesktopCommand, std::string>;

// The general road: the whole line parsed, then the record's checks.
Outcome general(std::string_view line) {
  try {
    DesktopCommand command = DesktopCommand::from_json(json::parse(line));
    if (command.protocol != PROTOCOL_VERSION) {
      throw InvalidArgument("Unsupported protocol " + std::to_string(command.protocol) + "; expected 1.");
    }
    return command;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

Outcome read(std::string_view line, std::string& request_id) {
  try {
    return read_command_line(line, request_id);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

TEST(CommandLine, EveryShapeReadsAsTheGeneralParserReadsIt) {
  const std::string long_text(129, 'x'), longest(128, 'y');
  const std::vector<std::string> lines = {
      R"({"id":"a","command":"app.ping"})",
      R"({"id":"a","command":"app.ping"})" "\n",
      " \t{ \"id\" :\r\"a\" ,\n\"command\" : \"app.ping\" } \r\n",
      R"({"command":"x.y","protocol":1,"type":"command","id":"b-7"})",
      R"({"id":")" + longest + R"(","command":")" + longest + R"("})",
      R"({"id":")" + long_text + R"(","command":"app.ping"})",
      R"({"id":"a","command":")" + long_text + R"("})",
      R"({"id":"","command":"app.ping"})",
      R"({"id":"a","command":""})",
      // Protocols other than a plain 1.
      R"({"id":"a","command":"app.ping","protocol":2})",
      R"({"id":"a","command":"app.ping","protocol":10})",
      R"({"id":"a","command":"app.ping","protocol":1.0})",
      R"({"id":"a","command":"app.ping","protocol":1e0})",
      R"({"id":"a","command":"app.ping","protocol":01})",
      R"({"id":"a","command":"app.ping","protocol":-1})",
      R"({"id":"a","command":"app.ping","protocol":"1"})",
      R"({"id":"a","command":"app.ping","protocol":true})",
      // Types.
      R"({"id":"a","command":"app.ping","type":"event"})",
      R"({"id":"a","command":"app.ping","type":5})",
      // Texts the short road leaves to the parser: escapes, non-ASCII, DEL.
      R"({"id":"a\"b","command":"app.ping"})",
      R"({"id":"\u0041","command":"app\u002eping"})",
      "{\"id\":\"caf\xc3\xa9\",\"command\":\"app.ping\"}",
      "{\"id\":\"a\x7f\",\"command\":\"app.ping\"}",
      "{\"id\":\"a\tb\",\"command\":\"app.ping\"}",
      R"({"id":7,"command":"app.ping"})",
      R"({"id":null,"command":"app.ping"})",
      // Members missing, repeated or unknown.
      R"({})",
      R"({"id":"a"})",
      R"({"command":"app.ping"})",
      R"({"id":"a","id":"b","command":"app.ping"})",
      R"({"id":"a","command":"app.ping","command":"app.shutdown"})",
      R"({"id":"a","command":"app.ping","extra":1})",
      R"({"id":"a","command":"app.ping","payload":{},"payload":{"x":1}})",
      // Payloads.
      R"({"id":"a","command":"app.ping","payload":{}})",
      R"({"payload":{"root":"/x","n":[1,{"a":2}]},"id":"a","command":"run.status"})",
      R"({"id":"a","command":"app.ping","payload":{"s":"}{][\"\\","t":"caf\u00e9"}})",
      R"({"id":"a","command":"app.ping","payload":{"a":}})",
      R"({"id":"a","command":"app.ping","payload":{"a":1}}})",
      R"({"id":"a","command":"app.ping","payload":[]})",
      R"({"id":"a","command":"app.ping","payload":"x"})",
      R"({"id":"a","command":"app.ping","payload":null})",
      // Not one whole object.
      R"({"id":"a","command":"app.ping"} x)",
      R"({"id":"a","command":"app.ping"}{})",
      R"({"id":"a","command":"app.ping")",
      R"({"id":"a",,"command":"app.ping"})",
      R"({"id":"a","command":"app.ping",})",
      R"({"id" "a","command":"app.ping"})",
      R"([1,2])",
      R"("text")",
      "",
      "not json",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 160));
    std::string request_id = "invalid";
    const Outcome got = read(line, request_id);
    const Outcome expected = general(line);
    ASSERT_EQ(got.index(), expected.index()) << (got.index() ? std::get<1>(got) : std::get<1>(expected));
    if (const auto* refusal = std::get_if<std::string>(&expected)) {
      EXPECT_EQ(std::get<std::string>(got), *refusal);
      continue;
    }
    const auto& a = std::get<DesktopCommand>(got);
    const auto& b = std::get<DesktopCommand>(expected);
    EXPECT_EQ(a.protocol, b.protocol);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.command, b.command);
    EXPECT_EQ(a.payload, b.payload);
    EXPECT_EQ(request_id, b.id);
  }
}

// What the parser would take that JSON does not allow: a NUL byte (where
// the parser stops reading) and a byte-order mark before the text. The line
// is refused before any id is read from it.
TEST(CommandLine, RefusesBytesThatAreNotJsonWhereTheParserWouldTakeThem) {
  const std::string ping = R"({"id":"a","command":"app.ping"})";
  const std::string nul(1, '\0');
  const std::vector<std::pair<std::string, std::string>> lines = {
      {ping + nul, "Invalid JSON: a command line holds a NUL byte."},
      {ping + nul + "garbage", "Invalid JSON: a command line holds a NUL byte."},
      {ping + nul + R"({"id":"b","command":"app.shutdown"})", "Invalid JSON: a command line holds a NUL byte."},
      {R"({"id":"a","command":"app.ping","payload":{"x":1}})" + nul, "Invalid JSON: a command line holds a NUL byte."},
      {R"({"id":"a","command":"app.ping","payload":{"x":"1)" + nul + R"("}})",
       "Invalid JSON: a command line holds a NUL byte."},
      {"\xef\xbb\xbf" + ping, "Invalid JSON: a command line starts with a byte-order mark."},
  };
  for (const auto& [line, refusal] : lines) {
    SCOPED_TRACE(line);
    std::string request_id = "invalid";
    const Outcome got = read(line, request_id);
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), refusal);
    EXPECT_EQ(request_id, "invalid");
  }
  // Stray bytes the parser itself refuses, as JSON does, and bytes JSON
  // allows in a text, both as before.
  for (const std::string& line : {" \xef\xbb\xbf" + ping, ping + "\xef\xbb\xbf", ping + "\v", ping + "\f",
                                  ping + "\xc2\xa0", ping + "//", std::string(R"({"id":"a\ud800","command":"x"})")}) {
    SCOPED_TRACE(line);
    std::string request_id;
    EXPECT_TRUE(std::holds_alternative<std::string>(read(line, request_id)));
  }
  for (const std::string& id :
       {std::string("a\\u0000"), std::string("a\x7f"), std::string("a\xe2\x80\xa8"), std::string("a\xef\xbb\xbf")}) {
    std::string request_id;
    const Outcome got = read(R"({"id":")" + id + R"(","command":"app.ping"})", request_id);
    EXPECT_TRUE(std::holds_alternative<DesktopCommand>(got)) << id;
  }
}

TEST(CommandLine, AnswersAreWrittenAsTheirDocumentsWouldBe) {
  const Json data = {{"protocol", 1}, {"text", "caf\xc3\xa9 \"q\"\n"}, {"list", Json::array({1.5, nullptr})}};
  for (const std::string& id : {std::string("a"), std::string("quote\" and caf\xc3\xa9")}) {
    const Json document = {{"protocol", 1}, {"id", id}, {"type", "response"}, {"ok", true}, {"data", data}};
    EXPECT_EQ(response_line(id, data), document.dump() + "\n");
    const Json without_data = {{"protocol", 1}, {"id", id}, {"type", "response"}, {"ok", true}};
    EXPECT_EQ(response_line(id, Json()), without_data.dump() + "\n");
  }
}

}  // namespace
}  // namespace korvane::bridge
