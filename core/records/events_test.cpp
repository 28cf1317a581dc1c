// The event table's names: each written under one name of its own, in the
// form its readers expect.
#include "core/records/events.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace korvane::records {
namespace {

template <typename Event>
std::vector<std::string> names_of() {
  std::vector<std::string> names;
  for (int value = 0; value < static_cast<int>(Event::count); ++value) {
    names.emplace_back(name(static_cast<Event>(value)));
  }
  return names;
}

// Two values under one name would be one event to every reader; a name out of
// form would be missed by a page or a tool that reads it by its form.
TEST(EventTable, NamesAreDistinctAndOfTheirForm) {
  // Two or three dotted lower-case parts, "_" joining words inside a part.
  const std::regex bridge_form("[a-z]+(_[a-z]+)*(\\.[a-z]+(_[a-z]+)*){1,2}");
  const std::regex journal_form("[a-z]+(_[a-z]+)+");
  struct Case {
    const char* table;
    std::vector<std::string> names;
    const std::regex& form;
  };
  const std::vector<Case> cases = {{"bridge", names_of<BridgeEvent>(), bridge_form},
                                   {"journal", names_of<JournalEvent>(), journal_form}};
  for (const Case& c : cases) {
    std::set<std::string> seen;
    for (const std::string& event : c.names) {
      EXPECT_TRUE(std::regex_match(event, c.form)) << c.table << ": " << event;
      EXPECT_TRUE(seen.insert(event).second) << c.table << ": " << event << " twice";
    }
  }
}

}  // namespace
}  // namespace korvane::records
