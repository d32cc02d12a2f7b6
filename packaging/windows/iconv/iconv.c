/* UTF-8 <-> UTF-16LE/BE with iconv's calling convention: stops at the first invalid or
   incomplete sequence (EILSEQ / EINVAL) or a full output (E2BIG), leaving the pointers at the
   first byte not converted. */
#include "iconv.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

/* Values start at 1 so that 0 can mean an unknown name, and each fits the four bits iconv_open
   gives it. */
enum zk_code { ZK_UTF8 = 1, ZK_UTF16LE, ZK_UTF16BE };

static int code_of(const char* name) {
  if (strcmp(name, "UTF-8") == 0 || strcmp(name, "UTF8") == 0) return ZK_UTF8;
  if (strcmp(name, "UTF-16LE") == 0) return ZK_UTF16LE;
  if (strcmp(name, "UTF-16BE") == 0) return ZK_UTF16BE;
  return 0;
}

iconv_t iconv_open(const char* to_code, const char* from_code) {
  int to = code_of(to_code), from = code_of(from_code);
  /* Exactly one side must be UTF-8, so UTF-16LE to UTF-16BE is refused as well as UTF-8 to itself. */
  if (!to || !from || (to == ZK_UTF8) == (from == ZK_UTF8)) {
    errno = EINVAL;
    return (iconv_t)-1;
  }
  /* The pair fits in the handle itself: nothing to allocate or free. */
  return (iconv_t)(intptr_t)(to << 4 | from);
}

int iconv_close(iconv_t cd) {
  (void)cd;
  return 0;
}

/* Reads one code point from UTF-8; returns bytes used, 0 when incomplete, -1 when invalid. */
static int read_utf8(const unsigned char* s, size_t n, uint32_t* cp) {
  int len;
  uint32_t min;
  /* Reading s[0] needs n to be at least 1, which the loop condition in iconv ensures. */
  if (s[0] < 0x80) {
    *cp = s[0];
    return 1;
  }
  if ((s[0] & 0xE0) == 0xC0) {
    len = 2;
    *cp = s[0] & 0x1F;
    min = 0x80;
  } else if ((s[0] & 0xF0) == 0xE0) {
    len = 3;
    *cp = s[0] & 0x0F;
    min = 0x800;
  } else if ((s[0] & 0xF8) == 0xF0) {
    len = 4;
    *cp = s[0] & 0x07;
    min = 0x10000;
  } else
    return -1;
  for (int i = 1; i < len; i++) {
    /* Bytes are judged in order, so E2 82 at the end of the input is incomplete, while E2 41 is
       already invalid. */
    if ((size_t)i >= n) return 0;
    if ((s[i] & 0xC0) != 0x80) return -1;
    *cp = *cp << 6 | (s[i] & 0x3F);
  }
  /* The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates belong to
     UTF-16 alone, and F4 90 80 80 would give 0x110000, past the last code point. */
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return -1;
  return len;
}

static uint16_t unit(const unsigned char* s, int be) {
  return be ? (uint16_t)(s[0] << 8 | s[1]) : (uint16_t)(s[1] << 8 | s[0]);
}

static void put_unit(unsigned char* d, uint16_t u, int be) {
  d[be ? 0 : 1] = (unsigned char)(u >> 8);
  d[be ? 1 : 0] = (unsigned char)(u & 0xFF);
}

size_t iconv(iconv_t cd, char** in, size_t* in_left, char** out, size_t* out_left) {
  /* Undoes the packing of iconv_open: 0x21 means to UTF-16LE (2) from UTF-8 (1). */
  int to = (int)((intptr_t)cd >> 4), from = (int)((intptr_t)cd & 0xF);
  if (!in || !*in) return 0; /* no shift state to reset */
  /* Pointers and counts move only at the end of a pass, after a whole character is read and
     written, so an error return never splits one. */
  while (*in_left > 0) {
    const unsigned char* s = (const unsigned char*)*in;
    unsigned char* d = (unsigned char*)*out;
    uint32_t cp;
    size_t used;
    if (from == ZK_UTF8) {
      int n = read_utf8(s, *in_left, &cp);
      if (n <= 0) {
        errno = n == 0 ? EINVAL : EILSEQ;
        return (size_t)-1;
      }
      used = (size_t)n;
    } else {
      int be = from == ZK_UTF16BE;
      if (*in_left < 2) {
        errno = EINVAL;
        return (size_t)-1;
      }
      uint16_t u = unit(s, be);
      used = 2;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (*in_left < 4) {
          errno = EINVAL;
          return (size_t)-1;
        }
        uint16_t low = unit(s + 2, be);
        if (low < 0xDC00 || low > 0xDFFF) {
          errno = EILSEQ;
          return (size_t)-1;
        }
        /* Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. */
        cp = 0x10000 + ((uint32_t)(u - 0xD800) << 10) + (low - 0xDC00);
        used = 4;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        errno = EILSEQ;
        return (size_t)-1;
      } else {
        cp = u;
      }
    }
    size_t need;
    if (to == ZK_UTF8) {
      need = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      /* Checked before the first byte is written, so a full buffer never receives part of a
         character. */
      if (*out_left < need) {
        errno = E2BIG;
        return (size_t)-1;
      }
      if (need == 1)
        d[0] = (unsigned char)cp;
      else {
        static const unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        /* Fills from the last byte back, six bits at a time: U+20AC writes AC, then 82, and leaves
           2 for the lead byte E2. */
        for (size_t i = need - 1; i > 0; i--) {
          d[i] = (unsigned char)(0x80 | (cp & 0x3F));
          cp >>= 6;
        }
        d[0] = (unsigned char)(lead[need] | cp);
      }
    } else {
      int be = to == ZK_UTF16BE;
      need = cp >= 0x10000 ? 4 : 2;
      if (*out_left < need) {
        errno = E2BIG;
        return (size_t)-1;
      }
      if (need == 2)
        put_unit(d, (uint16_t)cp, be);
      else {
        /* The reverse of the joining above: 0x1F600 less 0x10000 is 0xF600, which splits into 0x3D
           and 0x200, hence D83D DE00. */
        put_unit(d, (uint16_t)(0xD800 + ((cp - 0x10000) >> 10)), be);
        put_unit(d + 2, (uint16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF)), be);
      }
    }
    *in += used;
    *in_left -= used;
    *out += need;
    *out_left -= need;
  }
  /* iconv returns the count of irreversible conversions, and here none is ever made. */
  return 0;
}
