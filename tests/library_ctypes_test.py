#!/usr/bin/env python3
"""The decoder library called from Python through ctypes alone, as built:
the sample's rows, fed in chunks, are the rows of the tool's PBM.

    library_ctypes_test.py LIBUNJBIG.so SAMPLE.jbg UNJBIG
"""
import ctypes
import subprocess
import sys

DONE, HEADER, ROW = 0, 2, 3


class Image(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("planes", ctypes.c_uint32), ("layer", ctypes.c_uint32),
                ("form", ctypes.c_int), ("row_bytes", ctypes.c_size_t),
                ("height_known", ctypes.c_int)]


def load(path):
    lib = ctypes.CDLL(path)
    decoder = ctypes.c_void_p
    for name, result, arguments in [
            ("unjbig_create", ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(decoder)]),
            ("unjbig_destroy", None, [decoder]),
            ("unjbig_decode", ctypes.c_int,
             [decoder, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]),
            ("unjbig_finish", ctypes.c_int, [decoder]),
            ("unjbig_row", ctypes.POINTER(ctypes.c_ubyte),
             [decoder, ctypes.POINTER(ctypes.c_uint32)]),
            ("unjbig_get_image", ctypes.c_int, [decoder, ctypes.POINTER(Image)]),
            ("unjbig_error_text", ctypes.c_char_p, [ctypes.c_int])]:
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


def decode(lib, bie, chunk=1000):
    """The image's size and its rows, joined."""
    decoder = ctypes.c_void_p()
    if lib.unjbig_create(None, ctypes.byref(decoder)) != DONE:
        raise RuntimeError("unjbig_create failed")
    image, rows, y = Image(), bytearray(), ctypes.c_uint32()
    try:
        # The chunks, then None: no more input, unjbig_finish.
        for piece in [bie[i:i + chunk] for i in range(0, len(bie), chunk)] + [None]:
            result = ROW
            while result in (HEADER, ROW):
                if piece is None:
                    result = lib.unjbig_finish(decoder)
                else:
                    taken = ctypes.c_size_t()
                    result = lib.unjbig_decode(decoder, piece, len(piece), ctypes.byref(taken))
                    piece = piece[taken.value:]
                if result == HEADER:
                    lib.unjbig_get_image(decoder, ctypes.byref(image))
                elif result == ROW:
                    row = lib.unjbig_row(decoder, ctypes.byref(y))
                    if y.value * image.row_bytes != len(rows):
                        raise RuntimeError("row %d out of order" % y.value)
                    rows += ctypes.string_at(row, image.row_bytes)
            if result < 0:
                raise RuntimeError(lib.unjbig_error_text(result).decode())
        lib.unjbig_get_image(decoder, ctypes.byref(image))
        return image.width, image.height, bytes(rows)
    finally:
        lib.unjbig_destroy(decoder)


def main():
    library, sample, unjbig = sys.argv[1:4]
    with open(sample, "rb") as f:
        bie = f.read()
    pbm = subprocess.run([unjbig, "--quiet", sample], check=True, stdout=subprocess.PIPE).stdout
    width, height, rows = decode(load(library), bie)
    header = b"P4\n%d %d\n" % (width, height)
    if pbm != header + rows:
        print("the library's rows (%d x %d, %d bytes) are not the tool's PBM (%d bytes)"
              % (width, height, len(rows), len(pbm)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
