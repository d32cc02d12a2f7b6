#!/usr/bin/python3
"""Reference timings for bench/imaging_bench.cpp: the same preparation steps done with Pillow,
PyMuPDF for the PDF and libheif (through ctypes, as pillow-heif would) for the HEIC.

    ZENTADOK_BENCH_FIXTURES=/tmp/zk-bench build/release/bench/benchmarks
    bench/imaging_reference.py /tmp/zk-bench

Prints the median wall time of each case over the given number of runs (after one warm-up).
Debian's python3-pil and python3-fitz; the interpreter is the system one on purpose, since the
packages are installed for it.
"""

import ctypes
import io
import statistics
import sys
import time
from pathlib import Path

import fitz
from PIL import Image, ImageOps

MAX_SIDE = 2000
MAX_PIXELS = 120_000_000
JPEG_QUALITY = 88

Image.MAX_IMAGE_PIXELS = MAX_PIXELS


def encode(img):
    if img.mode not in ("RGB", "L"):
        img = img.convert("RGB")
    width, height = img.size
    longer = max(width, height)
    if longer > MAX_SIDE:
        scale = MAX_SIDE / longer
        img = img.resize(
            (max(1, round(width * scale)), max(1, round(height * scale))), Image.LANCZOS
        )
    out = io.BytesIO()
    img.save(out, "JPEG", quality=JPEG_QUALITY)
    return out.getvalue()


def direct(path):
    data = path.read_bytes()
    img = Image.open(io.BytesIO(data))
    orientation = img.getexif().get(0x0112, 1)
    if max(img.size) <= MAX_SIDE and orientation == 1 and img.format in ("JPEG", "PNG", "WEBP"):
        return data
    img.load()
    return encode(ImageOps.exif_transpose(img))


def pdf(path):
    data = path.read_bytes()
    doc = fitz.open(stream=data, filetype="pdf")
    try:
        _pages = doc.page_count
        page = doc[0]
        width, height = page.rect.width, page.rect.height
        scale = max(min(3.0, MAX_SIDE / max(width, height, 1.0)), 0.5)
        pix = page.get_pixmap(matrix=fitz.Matrix(scale, scale), alpha=False)
        img = Image.frombytes("RGB", (pix.width, pix.height), pix.samples)
        return encode(img)
    finally:
        doc.close()


class HeifError(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("subcode", ctypes.c_int), ("message", ctypes.c_char_p)]


_heif = None


def libheif():
    global _heif
    if _heif is None:
        lib = ctypes.CDLL("libheif.so.1")
        lib.heif_context_alloc.restype = ctypes.c_void_p
        lib.heif_context_free.argtypes = [ctypes.c_void_p]
        lib.heif_context_read_from_memory_without_copy.restype = HeifError
        lib.heif_context_read_from_memory_without_copy.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p]
        lib.heif_context_get_primary_image_handle.restype = HeifError
        lib.heif_context_get_primary_image_handle.argtypes = [
            ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.heif_decode_image.restype = HeifError
        lib.heif_decode_image.argtypes = [
            ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, ctypes.c_int,
            ctypes.c_void_p]
        lib.heif_image_get_plane_readonly.restype = ctypes.POINTER(ctypes.c_uint8)
        lib.heif_image_get_plane_readonly.argtypes = [
            ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        lib.heif_image_get_width.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.heif_image_get_height.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.heif_image_release.argtypes = [ctypes.c_void_p]
        lib.heif_image_handle_release.argtypes = [ctypes.c_void_p]
        _heif = lib
    return _heif


def check(error):
    if error.code != 0:
        raise RuntimeError(error.message.decode())


def heic(path):
    COLORSPACE_RGB, CHROMA_INTERLEAVED_RGB, CHANNEL_INTERLEAVED = 1, 10, 10
    lib = libheif()
    data = path.read_bytes()
    ctx = lib.heif_context_alloc()
    handle = ctypes.c_void_p()
    image = ctypes.c_void_p()
    try:
        check(lib.heif_context_read_from_memory_without_copy(ctx, data, len(data), None))
        check(lib.heif_context_get_primary_image_handle(ctx, ctypes.byref(handle)))
        check(lib.heif_decode_image(handle, ctypes.byref(image), COLORSPACE_RGB,
                                    CHROMA_INTERLEAVED_RGB, None))
        stride = ctypes.c_int()
        plane = lib.heif_image_get_plane_readonly(image, CHANNEL_INTERLEAVED, ctypes.byref(stride))
        width = lib.heif_image_get_width(image, CHANNEL_INTERLEAVED)
        height = lib.heif_image_get_height(image, CHANNEL_INTERLEAVED)
        pixels = ctypes.string_at(plane, stride.value * height)
        img = Image.frombuffer("RGB", (width, height), pixels, "raw", "RGB", stride.value, 1)
        return encode(img)
    finally:
        if image:
            lib.heif_image_release(image)
        if handle:
            lib.heif_image_handle_release(handle)
        lib.heif_context_free(ctx)


CASES = [
    ("jpeg_4000x3000_orientation6", direct, "photo_4000x3000_o6.jpg"),
    ("jpeg_1500x1000_passthrough", direct, "photo_1500x1000.jpg"),
    ("jpeg_1500x1000_read_file", lambda p: p.read_bytes(), "photo_1500x1000.jpg"),
    ("png_3000x2000_rgba", direct, "overlay_3000x2000_rgba.png"),
    ("pdf_a4_one_page", pdf, "invoice_a4.pdf"),
    ("heic_4032x3024", heic, "photo_4032x3024.heic"),
]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(f"usage: {sys.argv[0]} FIXTURE_FOLDER [RUNS]")
    folder = Path(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 10
    print(f"{'case':32} {'median ms':>10}")
    for name, func, file in CASES:
        path = folder / file
        if not path.exists():
            print(f"{name:32} {'missing':>10}")
            continue
        func(path)
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            func(path)
            times.append((time.perf_counter() - start) * 1000.0)
        print(f"{name:32} {statistics.median(times):10.3f}")


if __name__ == "__main__":
    main()
