// libzip loaded on first use rather than at start, for the same reason as libcurl (curl_loader.cpp):
// it links OpenSSL's libcrypto for encrypted archives, whose loading alone cost every run about
// 1.3 MB of memory for imports and exports that happen now and then. These definitions stand in for
// the library's own (checked against its header) and forward to it once it is loaded; without it an
// archive fails with a clear error.
#include <dlfcn.h>
#include <zip.h>

namespace {

// Opened on the first call from any wrapper and never retried: a failed dlopen leaves nullptr for
// the whole run, so every wrapper takes its fallback. RTLD_LOCAL keeps the library's symbols out
// of the global lookup, while dlsym on this handle still reaches the library's own definitions
// rather than the same-named ones below.
void* zip_library() {
  static void* const kLibrary = dlopen("libzip.so.4", RTLD_NOW | RTLD_LOCAL);
  return kLibrary;
}

// Returns nullptr when either the library or the named symbol is missing; F is a plain function
// type, so the result is a function pointer.
template <typename F>
F* zip_symbol(const char* name) {
  void* library = zip_library();
  return library ? reinterpret_cast<F*>(dlsym(library, name)) : nullptr;
}

// Shown by zip_error_strerror while the library is missing.
zip_error_t g_missing = {ZIP_ER_INTERNAL, 0, const_cast<char*>("libzip (libzip.so.4) is not installed")};

}  // namespace

// Each wrapper gets its own function-local `real`, looked up on that wrapper's first call; C++
// static initialization runs the lookup once even when threads call at the same time.
#define ZT_ZIP_FN(type, name) static auto* const real = zip_symbol<type>(name)

extern "C" {

// Without the library, *errorp becomes ZIP_ER_INTERNAL. A caller that passes it to
// zip_error_init_with_code gets g_missing, and zip_error_strerror then gives the not-installed
// message.
zip_t* zip_open(const char* path, int flags, int* errorp) {
  ZT_ZIP_FN(zip_t*(const char*, int, int*), "zip_open");
  if (real) return real(path, flags, errorp);
  if (errorp) *errorp = ZIP_ER_INTERNAL;
  return nullptr;
}

int zip_close(zip_t* z) {
  ZT_ZIP_FN(int(zip_t*), "zip_close");
  return real ? real(z) : -1;
}

void zip_discard(zip_t* z) {
  ZT_ZIP_FN(void(zip_t*), "zip_discard");
  if (real) real(z);
}

zip_int64_t zip_get_num_entries(zip_t* z, zip_flags_t flags) {
  ZT_ZIP_FN(zip_int64_t(zip_t*, zip_flags_t), "zip_get_num_entries");
  return real ? real(z, flags) : -1;
}

const char* zip_get_name(zip_t* z, zip_uint64_t index, zip_flags_t flags) {
  ZT_ZIP_FN(const char*(zip_t*, zip_uint64_t, zip_flags_t), "zip_get_name");
  return real ? real(z, index, flags) : nullptr;
}

int zip_stat_index(zip_t* z, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
  ZT_ZIP_FN(int(zip_t*, zip_uint64_t, zip_flags_t, zip_stat_t*), "zip_stat_index");
  return real ? real(z, index, flags, st) : -1;
}

// The shared g_missing stands for every archive's error while the library is missing; its code is
// ZIP_ER_INTERNAL and it carries no system error.
zip_error_t* zip_get_error(zip_t* z) {
  ZT_ZIP_FN(zip_error_t*(zip_t*), "zip_get_error");
  return real ? real(z) : &g_missing;
}

int zip_file_get_external_attributes(zip_t* z, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* opsys,
                                     zip_uint32_t* attributes) {
  ZT_ZIP_FN(int(zip_t*, zip_uint64_t, zip_flags_t, zip_uint8_t*, zip_uint32_t*), "zip_file_get_external_attributes");
  return real ? real(z, index, flags, opsys, attributes) : -1;
}

zip_file_t* zip_fopen_index(zip_t* z, zip_uint64_t index, zip_flags_t flags) {
  ZT_ZIP_FN(zip_file_t*(zip_t*, zip_uint64_t, zip_flags_t), "zip_fopen_index");
  return real ? real(z, index, flags) : nullptr;
}

zip_int64_t zip_fread(zip_file_t* f, void* buf, zip_uint64_t n) {
  ZT_ZIP_FN(zip_int64_t(zip_file_t*, void*, zip_uint64_t), "zip_fread");
  return real ? real(f, buf, n) : -1;
}

int zip_fclose(zip_file_t* f) {
  ZT_ZIP_FN(int(zip_file_t*), "zip_fclose");
  return real ? real(f) : -1;
}

zip_error_t* zip_file_get_error(zip_file_t* f) {
  ZT_ZIP_FN(zip_error_t*(zip_file_t*), "zip_file_get_error");
  return real ? real(f) : &g_missing;
}

zip_source_t* zip_source_buffer(zip_t* z, const void* data, zip_uint64_t len, int freep) {
  ZT_ZIP_FN(zip_source_t*(zip_t*, const void*, zip_uint64_t, int), "zip_source_buffer");
  return real ? real(z, data, len, freep) : nullptr;
}

void zip_source_free(zip_source_t* s) {
  ZT_ZIP_FN(void(zip_source_t*), "zip_source_free");
  if (real) real(s);
}

zip_int64_t zip_file_add(zip_t* z, const char* name, zip_source_t* s, zip_flags_t flags) {
  ZT_ZIP_FN(zip_int64_t(zip_t*, const char*, zip_source_t*, zip_flags_t), "zip_file_add");
  return real ? real(z, name, s, flags) : -1;
}

int zip_set_file_compression(zip_t* z, zip_uint64_t index, zip_int32_t method, zip_uint32_t level) {
  ZT_ZIP_FN(int(zip_t*, zip_uint64_t, zip_int32_t, zip_uint32_t), "zip_set_file_compression");
  return real ? real(z, index, method, level) : -1;
}

// Without the library the whole g_missing is copied into *e, so later code and strerror calls on
// that error report the missing library.
void zip_error_init_with_code(zip_error_t* e, int code) {
  ZT_ZIP_FN(void(zip_error_t*, int), "zip_error_init_with_code");
  if (real) real(e, code);
  else *e = g_missing;
}

// Nothing is released without the library: the copied message is a string literal that the error
// does not own.
void zip_error_fini(zip_error_t* e) {
  ZT_ZIP_FN(void(zip_error_t*), "zip_error_fini");
  if (real) real(e);
}

// The fallback ignores e and returns the missing-library text for any error.
const char* zip_error_strerror(zip_error_t* e) {
  ZT_ZIP_FN(const char*(zip_error_t*), "zip_error_strerror");
  return real ? real(e) : g_missing.str;
}

int zip_error_code_zip(const zip_error_t* e) {
  ZT_ZIP_FN(int(const zip_error_t*), "zip_error_code_zip");
  return real ? real(e) : ZIP_ER_INTERNAL;
}

int zip_error_code_system(const zip_error_t* e) {
  ZT_ZIP_FN(int(const zip_error_t*), "zip_error_code_system");
  // Returns 0 without the library, which, together with ZIP_ET_NONE below, keeps from_zip_error
  // from attaching a system error code.
  return real ? real(e) : 0;
}

int zip_error_system_type(const zip_error_t* e) {
  ZT_ZIP_FN(int(const zip_error_t*), "zip_error_system_type");
  return real ? real(e) : ZIP_ET_NONE;
}

}  // extern "C"
