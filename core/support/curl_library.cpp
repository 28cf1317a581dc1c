#include "core/support/curl_library.hpp"

namespace korvane::http {

const CurlLibrary& curl() {
  static const CurlLibrary loaded;
  return loaded;
}

}  // namespace korvane::http
