#pragma once
// Error kinds of the core. Every error's text is one sentence meant for the
// user; only the bridge turns a kind into a protocol error code.

#include <exception>
#include <stdexcept>
#include <string>

namespace korvane {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The kind's own name, sent when an error carries no text.
  virtual const char* kind_name() const noexcept { return "Error"; }
};

#define KORVANE_ERROR_KIND(Name)                                          \
  class Name : public Error {                                             \
   public:                                                                \
    using Error::Error;                                                   \
    const char* kind_name() const noexcept override { return #Name; }     \
  }

// A record (a payload, a stored file, korvane.toml) failed its field checks.
KORVANE_ERROR_KIND(ValidationError);
// A file or folder that must exist does not.
KORVANE_ERROR_KIND(NotFoundError);
// The file system refused access.
KORVANE_ERROR_KIND(PermissionError);
// An operation ran out of time.
KORVANE_ERROR_KIND(TimeoutError);
// A peer could not be reached, or the connection broke.
KORVANE_ERROR_KIND(ConnectionError);
// A bad argument value: payload readers, text that does not parse.
KORVANE_ERROR_KIND(InvalidArgument);
// Anything else: refusals, unknown registry entries, adapter failures.
KORVANE_ERROR_KIND(CoreError);

#undef KORVANE_ERROR_KIND

// True when the exception is the cancellation of a coroutine (an aborted
// asynchronous operation), which must never be reported as a failure.
bool is_cancellation(const std::exception_ptr& error) noexcept;
bool is_cancellation(const std::exception& error) noexcept;

// The first statement of every handler of the core that catches an error of
// any kind around a wait (`...`, std::exception, std::runtime_error,
// std::system_error): rethrows the exception being handled when it is a
// cancellation, so that it passes on; returns otherwise, leaving the error
// to the handler. A handler that keeps the exception to rethrow after a
// clean-up, or rethrows whatever it caught, needs it not; tests/layers
// checks the rule.
//   } catch (const std::exception& error) {
//     rethrow_cancellation();
//     ...
void rethrow_cancellation();

// The text of any exception, for logs and messages.
std::string error_text(const std::exception_ptr& error);

}  // namespace korvane
