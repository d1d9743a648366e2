// Preloaded by a test in front of zlib: deflate, which libpng calls from
// the image encoder's thread, crashes with a real fault (SIGSEGV) at its
// call number UNJBIG_TEST_CRASH_AFTER, by when part of the image is in
// the output file; every call before passes to zlib's own.
#include <zlib.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

extern "C" int deflate(z_stream* stream, int flush)
{
    using deflate_function = int (*)(z_stream*, int);
    // zlib's own, from zlib itself: the tool loads libpng, and with it
    // zlib, out of the global scope, where RTLD_NEXT would look.
    static const auto real = reinterpret_cast<deflate_function>(
        dlsym(dlopen("libz.so.1", RTLD_LAZY | RTLD_LOCAL), "deflate"));
    static std::atomic<long> calls {0};
    const char* after = std::getenv("UNJBIG_TEST_CRASH_AFTER");
    if (after != nullptr && ++calls == std::atol(after)) {
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    return real(stream, flush);
}
