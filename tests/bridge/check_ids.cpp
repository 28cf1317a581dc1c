// Prints the ids of the doctor's checks, one a line: what the page's check
// contract test holds the page's copy of them to. With "answering" or
// "silent", the ids a live look at a server that answers, or is silent,
// replaces instead, which the demo core's copy is held to.
#include <iostream>
#include <string_view>

#include "core/diagnostics/check_ids.hpp"

int main(int argc, char** argv) {
  using namespace korvane::diagnostics;
  if (argc < 2) {
    for (const std::string_view id : check_ids()) std::cout << id << '\n';
    return 0;
  }
  const std::string_view which = argv[1];
  if (which != "answering" && which != "silent") {
    std::cerr << "usage: check_ids [answering|silent]\n";
    return 2;
  }
  for (const CheckId id : live_replaced_checks(which == "answering")) std::cout << id_text(id) << '\n';
  return 0;
}
