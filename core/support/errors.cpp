#include "core/support/errors.hpp"

#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <system_error>

namespace korvane {

bool is_cancellation(const std::exception& error) noexcept {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return system->code() == asio::error::operation_aborted;
  }
  // Two joined waits that both fail report the first of them.
  if (const auto* several = dynamic_cast<const asio::multiple_exceptions*>(&error)) {
    return is_cancellation(several->first_exception());
  }
  return false;
}

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

void rethrow_cancellation() {
  if (is_cancellation(std::current_exception())) throw;
}

std::string error_text(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace korvane
