#include "conversion/formats/codec_libraries.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

// The sonames the headers were built for.
#define UNJBIG_STRINGIFY(x) #x
#define UNJBIG_SONAME(name, number) "lib" name UNJBIG_STRINGIFY(number) ".so." UNJBIG_STRINGIFY(number)
constexpr const char* png_soname = UNJBIG_SONAME("png", PNG_LIBPNG_VER_DLLNUM);
constexpr const char* zlib_soname = "libz.so.1";

char load_error[512] = "";

// Opens soname and finds each of names in it, in order, into the
// pointers of functions; false, with load_error set, when anything is
// missing.
template <typename table>
bool load(const char* soname, const char* const* names, table& functions)
{
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        std::snprintf(load_error, sizeof load_error, "%s", dlerror());
        return false;
    }
    auto* slots = reinterpret_cast<void**>(&functions);
    for (std::size_t i = 0; i < sizeof functions / sizeof(void*); ++i) {
        slots[i] = dlsym(handle, names[i]);
        if (slots[i] == nullptr) {
            std::snprintf(load_error, sizeof load_error, "%s: no %s", soname, names[i]);
            return false;
        }
    }
    return true;
}

}

const png_functions* png_library()
{
    static png_functions functions {};
    static const bool loaded = [] {
        static const char* const names[] = {
            "png_create_write_struct_2", "png_create_info_struct", "png_destroy_write_struct",
            "png_set_longjmp_fn", "png_longjmp", "png_error", "png_get_mem_ptr",
            "png_get_error_ptr", "png_get_io_ptr", "png_set_user_limits", "png_set_write_fn",
            "png_set_compression_level", "png_set_compression_strategy",
            "png_set_compression_buffer_size", "png_set_filter", "png_set_IHDR", "png_set_sBIT",
            "png_write_info", "png_write_row", "png_write_end"};
        static_assert(sizeof names / sizeof names[0] == sizeof(png_functions) / sizeof(void*));
        return load(png_soname, names, functions);
    }();
    return loaded ? &functions : nullptr;
}

const zlib_functions* zlib_library()
{
    static zlib_functions functions {};
    static const bool loaded = [] {
        static const char* const names[] = {"deflateInit_", "deflate", "deflateReset", "deflateEnd"};
        static_assert(sizeof names / sizeof names[0] == sizeof(zlib_functions) / sizeof(void*));
        return load(zlib_soname, names, functions);
    }();
    return loaded ? &functions : nullptr;
}

const char* codec_library_error()
{
    return load_error;
}
