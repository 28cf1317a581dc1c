#pragma once
// libcurl as the HTTP client calls it: its functions looked up once, at the
// first transfer, from the library opened then (shared_library.hpp says why
// it is not linked). For core/support/http*.cpp only; nothing else talks to
// curl.

#include <curl/curl.h>

#include "core/support/shared_library.hpp"

namespace korvane::http {

struct CurlLibrary {
  // The soname the headers were built for.
  SharedLibrary library{"libcurl.so.4"};

  template <auto Declared>
  decltype(Declared) get(const char* name) const {
    return library.function<decltype(Declared)>(name);
  }

  // The easy interface: one transfer.
  decltype(&curl_easy_cleanup) easy_cleanup = get<&curl_easy_cleanup>("curl_easy_cleanup");
  decltype(&curl_easy_getinfo) easy_getinfo = get<&curl_easy_getinfo>("curl_easy_getinfo");
  decltype(&curl_easy_init) easy_init = get<&curl_easy_init>("curl_easy_init");
  decltype(&curl_easy_reset) easy_reset = get<&curl_easy_reset>("curl_easy_reset");
  decltype(&curl_easy_setopt) easy_setopt = get<&curl_easy_setopt>("curl_easy_setopt");
  decltype(&curl_easy_strerror) easy_strerror = get<&curl_easy_strerror>("curl_easy_strerror");
  decltype(&curl_slist_append) slist_append = get<&curl_slist_append>("curl_slist_append");
  decltype(&curl_slist_free_all) slist_free_all = get<&curl_slist_free_all>("curl_slist_free_all");

  // The multi interface: many transfers and their kept connections, driven
  // either by curl's own poll (multi_perform, multi_poll) or by the
  // caller's event loop (multi_socket_action and the two callbacks).
  decltype(&curl_multi_add_handle) multi_add_handle = get<&curl_multi_add_handle>("curl_multi_add_handle");
  decltype(&curl_multi_assign) multi_assign = get<&curl_multi_assign>("curl_multi_assign");
  decltype(&curl_multi_cleanup) multi_cleanup = get<&curl_multi_cleanup>("curl_multi_cleanup");
  decltype(&curl_multi_info_read) multi_info_read = get<&curl_multi_info_read>("curl_multi_info_read");
  decltype(&curl_multi_init) multi_init = get<&curl_multi_init>("curl_multi_init");
  decltype(&curl_multi_perform) multi_perform = get<&curl_multi_perform>("curl_multi_perform");
  decltype(&curl_multi_poll) multi_poll = get<&curl_multi_poll>("curl_multi_poll");
  decltype(&curl_multi_remove_handle) multi_remove_handle = get<&curl_multi_remove_handle>("curl_multi_remove_handle");
  decltype(&curl_multi_setopt) multi_setopt = get<&curl_multi_setopt>("curl_multi_setopt");
  decltype(&curl_multi_socket_action) multi_socket_action = get<&curl_multi_socket_action>("curl_multi_socket_action");

  CurlLibrary() { get<&curl_global_init>("curl_global_init")(CURL_GLOBAL_DEFAULT); }
};

// Opened and initialised at the first call; never closed.
const CurlLibrary& curl();

}  // namespace korvane::http
