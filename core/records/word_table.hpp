#pragma once
// A table of an enumeration's values with the words they are written as,
// looked up both ways: the form of every such table among the records.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace korvane::records {

template <class E, std::size_t N>
using WordTable = std::array<std::pair<E, std::string_view>, N>;

// The word of `value`; empty when the table lacks it.
template <class E, std::size_t N>
constexpr std::string_view word_of(const WordTable<E, N>& table, E value) {
  for (const auto& [entry, word] : table) {
    if (entry == value) return word;
  }
  return {};
}

// The value written as `word`; nullopt for any other word.
template <class E, std::size_t N>
constexpr std::optional<E> value_of(const WordTable<E, N>& table, std::string_view word) {
  for (const auto& [entry, name] : table) {
    if (name == word) return entry;
  }
  return std::nullopt;
}

// Every word of the table, in its order (what a file may say).
template <class E, std::size_t N>
constexpr std::array<std::string_view, N> words_in(const WordTable<E, N>& table) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = table[i].second;
  return out;
}

}  // namespace korvane::records
