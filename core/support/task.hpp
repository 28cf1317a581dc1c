#pragma once
// The core's coroutine type, named without asio: a header that declares
// coroutines includes this one, and only the files that write or await them
// include core/support/async.hpp (asio's headers cost a few seconds in every
// file that holds them).

namespace asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

// g++ 12 reports -Wmismatched-new-delete at the end of coroutines: it pairs
// the aligned_alloc inlined from the frame's operator new with the frame's
// own operator delete, which asio matches to it. A false report, silenced
// for the files that write coroutines (they include this header).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane {

template <class T = void>
using Task = asio::awaitable<T, asio::any_io_executor>;

}  // namespace korvane
