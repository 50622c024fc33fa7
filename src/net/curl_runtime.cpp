// libcurl, loaded when the first HTTP request is made rather than when the program starts.
//
// Linked the usual way, libcurl brings some thirty shared libraries (TLS, Kerberos, LDAP, IDN,
// compression ...) that the dynamic loader maps and relocates on every start of `corvane`,
// although most commands never speak HTTP. This file defines the libcurl functions this
// library calls; each resolves the real one from libcurl.so.4 on first use and calls it.
// Nothing else changes for the callers: they include <curl/curl.h> and call the functions as
// always. A program that cannot load libcurl fails its first HTTP call with a runtime_error
// that names the library and the loader's reason.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// The library's name as the dynamic loader knows it (its SONAME on Debian's libcurl4).
constexpr const char* kLibcurlName = "libcurl.so.4";

void* libcurl_handle() {
  static void* handle = nullptr;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_LOCAL: its symbols serve this file's lookups only, never other libraries'.
    handle = ::dlopen(kLibcurlName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      failure = reason != nullptr ? reason : "unknown reason";
    }
  });
  if (handle == nullptr) throw std::runtime_error(std::string("cannot load ") + kLibcurlName + ": " + failure);
  return handle;
}

void* resolve(const char* name) {
  void* handle = libcurl_handle();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    throw std::runtime_error(std::string(kLibcurlName) + " has no " + name + " (libcurl too old?)");
  }
  return symbol;
}

// The real function behind `name`, typed like the declaration this file defines; resolved once.
#define CORVANE_CURL_REAL(name) static const auto real = reinterpret_cast<decltype(&::name)>(resolve(#name))

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  CORVANE_CURL_REAL(curl_global_init);
  return real(flags);
}

CURL* curl_easy_init(void) {
  CORVANE_CURL_REAL(curl_easy_init);
  return real();
}

void curl_easy_cleanup(CURL* curl) {
  if (curl == nullptr) return;  // nothing was made, so nothing needs loading
  CORVANE_CURL_REAL(curl_easy_cleanup);
  real(curl);
}

// clang warns that the enum before `...` is promoted; the declarations are libcurl's own, and an
// int-sized enum passes as an int does.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// libcurl reads the value after `option` by the option's type range; so does this forward.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  CORVANE_CURL_REAL(curl_easy_setopt);
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    const long value = va_arg(args, long);
    code = real(curl, option, value);
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Object and function pointers alike travel as pointers.
    void* value = va_arg(args, void*);
    code = real(curl, option, value);
  } else if (option < CURLOPTTYPE_BLOB) {
    const curl_off_t value = va_arg(args, curl_off_t);
    code = real(curl, option, value);
  } else {
    void* value = va_arg(args, void*);
    code = real(curl, option, value);
  }
  va_end(args);
  return code;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  CORVANE_CURL_REAL(curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  void* where = va_arg(args, void*);
  va_end(args);
  return real(curl, info, where);
}

const char* curl_easy_strerror(CURLcode code) {
  CORVANE_CURL_REAL(curl_easy_strerror);
  return real(code);
}

void curl_free(void* p) {
  if (p == nullptr) return;
  CORVANE_CURL_REAL(curl_free);
  real(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  CORVANE_CURL_REAL(curl_slist_append);
  return real(list, data);
}

void curl_slist_free_all(struct curl_slist* list) {
  if (list == nullptr) return;
  CORVANE_CURL_REAL(curl_slist_free_all);
  real(list);
}

CURLM* curl_multi_init(void) {
  CORVANE_CURL_REAL(curl_multi_init);
  return real();
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  CORVANE_CURL_REAL(curl_multi_add_handle);
  return real(multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  CORVANE_CURL_REAL(curl_multi_remove_handle);
  return real(multi, curl);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running_handles) {
  CORVANE_CURL_REAL(curl_multi_perform);
  return real(multi, running_handles);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  CORVANE_CURL_REAL(curl_multi_poll);
  return real(multi, extra_fds, extra_nfds, timeout_ms, ret);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  CORVANE_CURL_REAL(curl_multi_info_read);
  return real(multi, msgs_in_queue);
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  if (multi == nullptr) return CURLM_OK;
  CORVANE_CURL_REAL(curl_multi_cleanup);
  return real(multi);
}

CURLU* curl_url(void) {
  CORVANE_CURL_REAL(curl_url);
  return real();
}

void curl_url_cleanup(CURLU* handle) {
  if (handle == nullptr) return;
  CORVANE_CURL_REAL(curl_url_cleanup);
  real(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  CORVANE_CURL_REAL(curl_url_get);
  return real(handle, what, part, flags);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  CORVANE_CURL_REAL(curl_url_set);
  return real(handle, what, part, flags);
}

}  // extern "C"
