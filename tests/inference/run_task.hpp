#pragma once
// Running one adapter call to its end in a test.

#include <string>
#include <utility>

#include "core/inference/backend.hpp"
#include "core/support/async.hpp"

namespace korvane::testing {

template <class T>
T run(Task<T> task) {
  return async::run_blocking(std::move(task));
}

// The adapter error's text, or "no error".
template <class T>
std::string failure(Task<T> task) {
  try {
    run(std::move(task));
  } catch (const inference::InferenceBackendError& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace korvane::testing
