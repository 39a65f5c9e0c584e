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

// Every libcurl function the program calls; each is looked up once, at load.
// clang-format off
#define LOOMCREST_CURL_FUNCTIONS(X)                                                                   \
  X(curl_global_init)                                                                                 \
  X(curl_free) X(curl_slist_append) X(curl_slist_free_all)                                            \
  X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset) X(curl_easy_setopt) X(curl_easy_getinfo) \
  X(curl_easy_pause) X(curl_easy_escape) X(curl_easy_strerror)                                        \
  X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle) X(curl_multi_remove_handle)       \
  X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read)               \
  X(curl_multi_strerror)                                                                              \
  X(curl_url) X(curl_url_cleanup) X(curl_url_set) X(curl_url_get)
// clang-format on

struct curlAPI {
#define LOOMCREST_CURL_MEMBER(name) decltype(&::name) name;  // NOLINT(bugprone-macro-parentheses): a declarator
  LOOMCREST_CURL_FUNCTIONS(LOOMCREST_CURL_MEMBER)
#undef LOOMCREST_CURL_MEMBER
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
#define LOOMCREST_CURL_BIND(name) bind(lib, a.name, #name);
  LOOMCREST_CURL_FUNCTIONS(LOOMCREST_CURL_BIND)
#undef LOOMCREST_CURL_BIND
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

CURLcode curl_global_init(long flags) { return api().curl_global_init(flags); }
void curl_free(void* p) { api().curl_free(p); }
curl_slist* curl_slist_append(curl_slist* list, const char* s) { return api().curl_slist_append(list, s); }
void curl_slist_free_all(curl_slist* list) { api().curl_slist_free_all(list); }

CURL* curl_easy_init() { return api().curl_easy_init(); }
void curl_easy_cleanup(CURL* h) { api().curl_easy_cleanup(h); }
void curl_easy_reset(CURL* h) { api().curl_easy_reset(h); }
CURLcode curl_easy_pause(CURL* h, int bitmask) { return api().curl_easy_pause(h, bitmask); }
char* curl_easy_escape(CURL* h, const char* s, int len) { return api().curl_easy_escape(h, s, len); }
const char* curl_easy_strerror(CURLcode code) { return api().curl_easy_strerror(code); }

// The one argument after the option has the type its number range names, as
// libcurl itself reads it: long, function, curl_off_t, else a pointer (objects,
// strings, lists, blobs). The enum before "..." is libcurl's prototype.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);  // NOLINT(clang-diagnostic-varargs)
  CURLcode rc = CURLE_OK;
  // long and curl_off_t are one type on 64-bit Linux, not everywhere.
  if (option < CURLOPTTYPE_OBJECTPOINT) {  // NOLINT(bugprone-branch-clone)
    rc = api().curl_easy_setopt(h, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T) {
    using anyFunction = void (*)();
    rc = api().curl_easy_setopt(h, option, va_arg(ap, anyFunction));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = api().curl_easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = api().curl_easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every information item is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);  // NOLINT(clang-diagnostic-varargs)
  const CURLcode rc = api().curl_easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLM* curl_multi_init() { return api().curl_multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* m) { return api().curl_multi_cleanup(m); }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return api().curl_multi_add_handle(m, h); }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) { return api().curl_multi_remove_handle(m, h); }
CURLMcode curl_multi_perform(CURLM* m, int* running) { return api().curl_multi_perform(m, running); }
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  return api().curl_multi_poll(m, extra, n, timeout_ms, ret);
}
CURLMcode curl_multi_wakeup(CURLM* m) { return api().curl_multi_wakeup(m); }
CURLMsg* curl_multi_info_read(CURLM* m, int* queued) { return api().curl_multi_info_read(m, queued); }
const char* curl_multi_strerror(CURLMcode code) { return api().curl_multi_strerror(code); }

CURLU* curl_url() { return api().curl_url(); }
void curl_url_cleanup(CURLU* u) { api().curl_url_cleanup(u); }
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return api().curl_url_set(u, what, part, flags);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return api().curl_url_get(u, what, part, flags);
}

}  // extern "C"
