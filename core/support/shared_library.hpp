#pragma once
// A shared library opened when it is first needed rather than at start. The
// core answers its first commands without an HTTP stack: libcurl brings some
// thirty libraries with it (TLS, Kerberos, LDAP, SSH) whose loading and
// constructors cost more than the rest of the start-up, and whose pages stay
// resident.

#include <string>

namespace korvane {

class SharedLibrary {
 public:
  // Opens `soname` with every symbol bound now, so that a missing one fails
  // here and not in the middle of a call. Throws CoreError naming the library
  // when it cannot be opened.
  explicit SharedLibrary(std::string soname);
  // The library stays loaded to the end of the process: a thread may still be
  // inside one of its functions.
  ~SharedLibrary() = default;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The function `name`, as a pointer of type `Function` (the caller's
  // declaration from the library's header). Throws CoreError when missing.
  template <typename Function>
  Function function(const char* name) const {
    return reinterpret_cast<Function>(address(name));
  }

 private:
  void* address(const char* name) const;

  std::string soname_;
  void* handle_;
};

}  // namespace korvane
