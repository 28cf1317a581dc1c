/*
 * Wraps dlopen and dlsym, turning their failures into CoreErrors that carry the loader's own text.
 */
#include "core/support/shared_library.hpp"

#include <dlfcn.h>

#include "core/support/errors.hpp"

namespace korvane {
namespace {

std::string loader_error() {
  const char* text = ::dlerror();
  // dlerror may return null, which must not reach std::string.
  return text ? text : "unknown error";
}

}  // namespace

SharedLibrary::SharedLibrary(std::string soname)
    : soname_(std::move(soname)), handle_(::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) throw CoreError("The library " + soname_ + " could not be loaded: " + loader_error() + ".");
}

// Clears any older loader error first, so the message reports this lookup.
void* SharedLibrary::address(const char* name) const {
  ::dlerror();
  void* found = ::dlsym(handle_, name);
  if (!found) throw CoreError("The library " + soname_ + " has no " + name + ": " + loader_error() + ".");
  return found;
}

}  // namespace korvane
