// The format check of pnghost's own printf-like functions. On Windows the C runtime's printf
// family is mingw's C99 one (__USE_MINGW_ANSI_STDIO, set for every room by system/), which GCC
// checks as gnu_printf: its plain "printf" there means Microsoft's conversions.
#pragma once

#if defined(__MINGW32__)
#define PNGHOST_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define PNGHOST_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
