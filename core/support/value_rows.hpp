#pragma once
// Tables with one row per value of an enumeration that ends with `count`,
// each row at its value's place, so that a value's row is found by index.
// A table states this with a static_assert, and a value added without its
// row then does not build.

#include <cstddef>

namespace korvane {

// Whether `rows` holds one row per value of E, in E's order; `value_of`
// reads a row's value.
template <class E, class Row, std::size_t N, class ValueOf>
constexpr bool one_row_per_value(const Row (&rows)[N], ValueOf value_of) {
  if (N != static_cast<std::size_t>(E::count)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(value_of(rows[i])) != i) return false;
  }
  return true;
}

}  // namespace korvane
