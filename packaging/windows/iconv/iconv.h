/* The part of iconv that poppler's C++ wrapper uses on Windows, where no C library provides
   it: conversions between UTF-8, UTF-16LE and UTF-16BE. Built into the Windows libraries by
   scripts/windows-deps. */
#ifndef ZK_WIN_ICONV_H
#define ZK_WIN_ICONV_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef void* iconv_t;
iconv_t iconv_open(const char* to_code, const char* from_code);
size_t iconv(iconv_t cd, char** in, size_t* in_left, char** out, size_t* out_left);
int iconv_close(iconv_t cd);
#ifdef __cplusplus
}
#endif
#endif
