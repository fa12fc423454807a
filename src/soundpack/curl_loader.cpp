// libcurl, and the few OpenSSL calls made from inside its TLS callback, loaded on first use rather
// than at start. Linked normally, libcurl brings its TLS, Kerberos, LDAP and SSH libraries into every
// run; their start-up alone cost the resident about 5.5 MB of memory for downloads that happen a few
// times a month. These definitions stand in for the library's own (same names, same declarations,
// checked against its headers) and forward to it once it is loaded. Without libcurl installed a
// download fails with libcurl's own "failed to initialize" error instead of the program not starting.
#include <cstdarg>
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>

namespace {

void* curl_library() {
  static void* const kLibrary = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  return kLibrary;
}

// libcurl's TLS library, loaded by libcurl itself by the time its callback runs.
void* ssl_library() {
  static void* const kLibrary = curl_library() ? dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL) : nullptr;
  return kLibrary;
}

template <typename F>
F* symbol(void* library, const char* name) {
  return library ? reinterpret_cast<F*>(dlsym(library, name)) : nullptr;
}

#define ZT_CURL_FN(type, name) static auto* const real = symbol<type>(curl_library(), name)
#define ZT_SSL_FN(type, name) static auto* const real = symbol<type>(ssl_library(), name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  ZT_CURL_FN(CURLcode(long), "curl_global_init");
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  ZT_CURL_FN(CURL*(), "curl_easy_init");
  return real ? real() : nullptr;
}

// The option's number says the type of its one argument, as libcurl itself reads it.
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  ZT_CURL_FN(CURLcode(CURL*, CURLoption, ...), "curl_easy_setopt");
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) r = real(curl, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_OFF_T) r = real(curl, option, va_arg(ap, void*));  // data, strings, functions
  else if (option < CURLOPTTYPE_BLOB) r = real(curl, option, va_arg(ap, curl_off_t));
  else r = real(curl, option, va_arg(ap, void*));
  va_end(ap);
  return r;
}

CURLcode curl_easy_perform(CURL* curl) {
  ZT_CURL_FN(CURLcode(CURL*), "curl_easy_perform");
  return real ? real(curl) : CURLE_FAILED_INIT;
}

// Every piece of information is written through one pointer.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  ZT_CURL_FN(CURLcode(CURL*, CURLINFO, ...), "curl_easy_getinfo");
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode r = real(curl, info, va_arg(ap, void*));
  va_end(ap);
  return r;
}

void curl_easy_cleanup(CURL* curl) {
  ZT_CURL_FN(void(CURL*), "curl_easy_cleanup");
  if (real) real(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  ZT_CURL_FN(const char*(CURLcode), "curl_easy_strerror");
  return real ? real(code) : "libcurl (libcurl.so.4) is not installed";
}

void curl_free(void* p) {
  ZT_CURL_FN(void(void*), "curl_free");
  if (real) real(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  ZT_CURL_FN(curl_slist*(curl_slist*, const char*), "curl_slist_append");
  return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  ZT_CURL_FN(void(curl_slist*), "curl_slist_free_all");
  if (real) real(list);
}

CURLU* curl_url(void) {
  ZT_CURL_FN(CURLU*(), "curl_url");
  return real ? real() : nullptr;
}

CURLU* curl_url_dup(CURLU* u) {
  ZT_CURL_FN(CURLU*(CURLU*), "curl_url_dup");
  return real ? real(u) : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  ZT_CURL_FN(void(CURLU*), "curl_url_cleanup");
  if (real) real(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  ZT_CURL_FN(CURLUcode(CURLU*, CURLUPart, const char*, unsigned int), "curl_url_set");
  return real ? real(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** content, unsigned int flags) {
  ZT_CURL_FN(CURLUcode(CURLU*, CURLUPart, char**, unsigned int), "curl_url_get");
  return real ? real(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  ZT_CURL_FN(const char*(CURLUcode), "curl_url_strerror");
  return real ? real(code) : "libcurl (libcurl.so.4) is not installed";
}

int SSL_CTX_set_ex_data(SSL_CTX* ctx, int index, void* data) {
  ZT_SSL_FN(int(SSL_CTX*, int, void*), "SSL_CTX_set_ex_data");
  return real ? real(ctx, index, data) : 0;
}

void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int index) {
  ZT_SSL_FN(void*(const SSL_CTX*, int), "SSL_CTX_get_ex_data");
  return real ? real(ctx, index) : nullptr;
}

void SSL_CTX_set_info_callback(SSL_CTX* ctx, void (*cb)(const SSL*, int, int)) {
  ZT_SSL_FN(void(SSL_CTX*, void (*)(const SSL*, int, int)), "SSL_CTX_set_info_callback");
  if (real) real(ctx, cb);
}

SSL_CTX* SSL_get_SSL_CTX(const SSL* ssl) {
  ZT_SSL_FN(SSL_CTX*(const SSL*), "SSL_get_SSL_CTX");
  return real ? real(ssl) : nullptr;
}

}  // extern "C"
