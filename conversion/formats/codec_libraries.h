// The compression libraries behind PNG and TIFF output, loaded when the
// first such image is written. Nearly every run writes PBM or PGM, and
// loading and relocating libpng and zlib at every start would cost those
// runs a few percent of their time and half a megabyte of memory.
#ifndef UNJBIG_CODEC_LIBRARIES_H
#define UNJBIG_CODEC_LIBRARIES_H

#include <png.h>
#include <zlib.h>

// The libpng functions the PNG encoder calls.
struct png_functions {
    decltype(&::png_create_write_struct_2) create_write_struct_2;
    decltype(&::png_create_info_struct) create_info_struct;
    decltype(&::png_destroy_write_struct) destroy_write_struct;
    decltype(&::png_set_longjmp_fn) set_longjmp_fn;
    decltype(&::png_longjmp) longjmp;
    decltype(&::png_error) error;
    decltype(&::png_get_mem_ptr) get_mem_ptr;
    decltype(&::png_get_error_ptr) get_error_ptr;
    decltype(&::png_get_io_ptr) get_io_ptr;
    decltype(&::png_set_user_limits) set_user_limits;
    decltype(&::png_set_write_fn) set_write_fn;
    decltype(&::png_set_compression_level) set_compression_level;
    decltype(&::png_set_compression_strategy) set_compression_strategy;
    decltype(&::png_set_compression_buffer_size) set_compression_buffer_size;
    decltype(&::png_set_filter) set_filter;
    decltype(&::png_set_IHDR) set_IHDR;
    decltype(&::png_set_sBIT) set_sBIT;
    decltype(&::png_write_info) write_info;
    decltype(&::png_write_row) write_row;
    decltype(&::png_write_end) write_end;
};

// The zlib functions the TIFF encoder calls.
struct zlib_functions {
    decltype(&::deflateInit_) init;
    decltype(&::deflate) deflate;
    decltype(&::deflateReset) reset;
    decltype(&::deflateEnd) end;
};

// The functions, the library loaded on the first call from any thread;
// null when it cannot be loaded. What is loaded is never changed after:
// a table of the process's, like the library's code itself, not state of
// any run.
const png_functions* png_library();
const zlib_functions* zlib_library();

// Why the load failed, as the dynamic loader put it ("" when it did not).
const char* png_library_error();
const char* zlib_library_error();

#endif
