// Built into every program of the sanitizer build. GCC 12's runtime guesses where a thread's
// dynamic TLS block (that of a library loaded with dlopen, such as libjpeg under Qt's image
// plugins) begins and ends: a block that starts 16 bytes into a page is taken for glibc 2.19's,
// whose start and size sat in the 16 bytes before it. Since glibc 2.25 these blocks are plain
// malloc blocks, and those 16 bytes are AddressSanitizer's own chunk header: LeakSanitizer then
// scans a made-up range and its tracer crashes ("Tracer caught signal 11") in any process where
// such a block happens to fall on that offset. Without the guess the leak check still runs, and
// the blocks, being heap blocks held by glibc, are still reached and scanned like any other.
// ASAN_OPTIONS, read after these, can still turn it back on.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
