// libzip converts entry times with mktime/localtime, and glibc re-reads TZ inside them under a lock
// of its own that ThreadSanitizer cannot see (libc is not instrumented). Only that is silenced.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
