/*
 * Loads libpng and zlib at run time and hands out tables of their functions. The first call for a
 * library, for its table or its error, opens it and looks up each name; the outcome, good or bad,
 * is kept in a function-local static, so a failed load is not tried again. Callers get the table
 * only when every name was found, and the error text otherwise.
 */
#include "conversion/formats/codec_libraries.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

// The sonames the headers were built for.
#define UNJBIG_STRINGIFY(x) #x
// The number passes through a second macro so that it is expanded before it becomes text: 16 gives
// libpng16.so.16, not the macro's name.
#define UNJBIG_SONAME(name, number) "lib" name UNJBIG_STRINGIFY(number) ".so." UNJBIG_STRINGIFY(number)
constexpr const char* png_soname = UNJBIG_SONAME("png", PNG_LIBPNG_VER_DLLNUM);
constexpr const char* zlib_soname = "libz.so.1";

template <typename table>
struct loaded_library {
    table functions {};
    bool ok = false;
    char error[512] = "";
};

// Opens soname and finds each of names in it, in order, into the
// pointers of the functions; ok false, with the error, when anything is
// missing.
template <typename table>
loaded_library<table> load(const char* soname, const char* const* names)
{
    loaded_library<table> library;
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        std::snprintf(library.error, sizeof library.error, "%s", why != nullptr ? why : soname);
        return library;
    }
    // The table is filled as an array of pointers, so it may hold nothing but function pointers,
    // in the order of names. The handle is not closed, which keeps them valid.
    auto* slots = reinterpret_cast<void**>(&library.functions);
    for (std::size_t i = 0; i < sizeof library.functions / sizeof(void*); ++i) {
        slots[i] = dlsym(handle, names[i]);
        if (slots[i] == nullptr) {
            std::snprintf(library.error, sizeof library.error, "%s: no %s", soname, names[i]);
            // The entries before the missing one are already set; ok, still false, keeps the
            // partial table from callers.
            return library;
        }
    }
    library.ok = true;
    return library;
}

const loaded_library<png_functions>& png_loaded()
{
    static const char* const names[] = {
            "png_create_write_struct_2", "png_create_info_struct", "png_destroy_write_struct",
            "png_set_longjmp_fn", "png_longjmp", "png_error", "png_get_mem_ptr",
            "png_get_error_ptr", "png_get_io_ptr", "png_set_user_limits", "png_set_write_fn",
            "png_set_compression_level", "png_set_compression_strategy",
            "png_set_compression_buffer_size", "png_set_filter", "png_set_IHDR", "png_set_sBIT",
            "png_write_info", "png_write_row", "png_write_end"};
    // This catches a differing count, not a differing order: two names swapped would compile and
    // put the wrong function behind each pointer.
    static_assert(sizeof names / sizeof names[0] == sizeof(png_functions) / sizeof(void*));
    // Loaded once, by whichever thread asks first; the others wait.
    static const loaded_library<png_functions> library = load<png_functions>(png_soname, names);
    return library;
}

const loaded_library<zlib_functions>& zlib_loaded()
{
    static const char* const names[] = {"deflateInit_", "deflate", "deflateReset", "deflateEnd"};
    static_assert(sizeof names / sizeof names[0] == sizeof(zlib_functions) / sizeof(void*));
    static const loaded_library<zlib_functions> library = load<zlib_functions>(zlib_soname, names);
    return library;
}

}

const png_functions* png_library()
{
    return png_loaded().ok ? &png_loaded().functions : nullptr;
}

const zlib_functions* zlib_library()
{
    return zlib_loaded().ok ? &zlib_loaded().functions : nullptr;
}

const char* png_library_error()
{
    return png_loaded().error;
}

const char* zlib_library_error()
{
    return zlib_loaded().error;
}
