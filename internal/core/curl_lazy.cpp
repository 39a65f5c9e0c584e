// The libcurl functions this program calls, defined here and forwarded to
// libcurl.so.4, which is loaded at the first call instead of at program start.
// libcurl brings some 30 libraries of its own (TLS, Kerberos, LDAP, SSH, ...);
// loading and relocating them costs 10-20 ms, which a window start would
// otherwise wait for before main. The first call (a URL parse or the first
// transfer, on the thread that makes it) pays it instead. Without libcurl.so.4
// that call ends the program, as the dynamic loader would have at start.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace loomcrest::core {

namespace {

struct curlAPI {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_escape) easy_escape;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
};

[[noreturn]] void loadFailed(const char* what) {
  std::fprintf(stderr, "loomcrest: libcurl: %s\n", what);
  std::abort();
}

template <typename F>
void bind(void* lib, F& fn, const char* name) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) loadFailed(name);
  fn = reinterpret_cast<F>(sym);
}

curlAPI loadAPI() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) loadFailed(::dlerror());
  curlAPI a{};
  bind(lib, a.global_init, "curl_global_init");
  bind(lib, a.free, "curl_free");
  bind(lib, a.slist_append, "curl_slist_append");
  bind(lib, a.slist_free_all, "curl_slist_free_all");
  bind(lib, a.easy_init, "curl_easy_init");
  bind(lib, a.easy_cleanup, "curl_easy_cleanup");
  bind(lib, a.easy_reset, "curl_easy_reset");
  bind(lib, a.easy_setopt, "curl_easy_setopt");
  bind(lib, a.easy_getinfo, "curl_easy_getinfo");
  bind(lib, a.easy_pause, "curl_easy_pause");
  bind(lib, a.easy_escape, "curl_easy_escape");
  bind(lib, a.easy_strerror, "curl_easy_strerror");
  bind(lib, a.multi_init, "curl_multi_init");
  bind(lib, a.multi_cleanup, "curl_multi_cleanup");
  bind(lib, a.multi_add_handle, "curl_multi_add_handle");
  bind(lib, a.multi_remove_handle, "curl_multi_remove_handle");
  bind(lib, a.multi_perform, "curl_multi_perform");
  bind(lib, a.multi_poll, "curl_multi_poll");
  bind(lib, a.multi_wakeup, "curl_multi_wakeup");
  bind(lib, a.multi_info_read, "curl_multi_info_read");
  bind(lib, a.multi_strerror, "curl_multi_strerror");
  bind(lib, a.url, "curl_url");
  bind(lib, a.url_cleanup, "curl_url_cleanup");
  bind(lib, a.url_set, "curl_url_set");
  bind(lib, a.url_get, "curl_url_get");
  return a;  // the library stays loaded for the life of the process
}

const curlAPI& api() {
  static const curlAPI a = loadAPI();
  return a;
}

}  // namespace

}  // namespace loomcrest::core

using loomcrest::core::api;

extern "C" {

CURLcode curl_global_init(long flags) { return api().global_init(flags); }
void curl_free(void* p) { api().free(p); }
curl_slist* curl_slist_append(curl_slist* list, const char* s) { return api().slist_append(list, s); }
void curl_slist_free_all(curl_slist* list) { api().slist_free_all(list); }

CURL* curl_easy_init() { return api().easy_init(); }
void curl_easy_cleanup(CURL* h) { api().easy_cleanup(h); }
void curl_easy_reset(CURL* h) { api().easy_reset(h); }
CURLcode curl_easy_pause(CURL* h, int bitmask) { return api().easy_pause(h, bitmask); }
char* curl_easy_escape(CURL* h, const char* s, int len) { return api().easy_escape(h, s, len); }
const char* curl_easy_strerror(CURLcode code) { return api().easy_strerror(code); }

// The one argument after the option has the type its number range names, as
// libcurl itself reads it: long, function, curl_off_t, else a pointer (objects,
// strings, lists, blobs). The enum before "..." is libcurl's prototype.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);  // NOLINT(clang-diagnostic-varargs)
  CURLcode rc = CURLE_OK;
  // long and curl_off_t are one type on 64-bit Linux, not everywhere.
  if (option < CURLOPTTYPE_OBJECTPOINT) {  // NOLINT(bugprone-branch-clone)
    rc = api().easy_setopt(h, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T) {
    using anyFunction = void (*)();
    rc = api().easy_setopt(h, option, va_arg(ap, anyFunction));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = api().easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = api().easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every information item is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);  // NOLINT(clang-diagnostic-varargs)
  const CURLcode rc = api().easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLM* curl_multi_init() { return api().multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* m) { return api().multi_cleanup(m); }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return api().multi_add_handle(m, h); }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) { return api().multi_remove_handle(m, h); }
CURLMcode curl_multi_perform(CURLM* m, int* running) { return api().multi_perform(m, running); }
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  return api().multi_poll(m, extra, n, timeout_ms, ret);
}
CURLMcode curl_multi_wakeup(CURLM* m) { return api().multi_wakeup(m); }
CURLMsg* curl_multi_info_read(CURLM* m, int* queued) { return api().multi_info_read(m, queued); }
const char* curl_multi_strerror(CURLMcode code) { return api().multi_strerror(code); }

CURLU* curl_url() { return api().url(); }
void curl_url_cleanup(CURLU* u) { api().url_cleanup(u); }
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return api().url_set(u, what, part, flags);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return api().url_get(u, what, part, flags);
}

}  // extern "C"
