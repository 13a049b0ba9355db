// Float text as the host's repr(float) writes it: shortest round-trip digits
// from std::to_chars, laid out the way the host's 'r' formatting does.
#include "encoding/json_float.h"

#include <charconv>
#include <cstring>

namespace velm {

std::size_t format_float_repr(double v, char* buf) {
  // Shortest scientific form: "-d.ddde+XX" (the sign only when negative).
  char sci[kFloatReprMax];
  char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* s = sci;
  char* o = buf;
  if (*s == '-') {
    *o++ = '-';
    ++s;
  }
  // Digits without the point.
  char digits[20];
  int n = 0;
  digits[n++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') digits[n++] = *s++;
  }
  ++s;  // 'e'
  bool neg_exp = *s++ == '-';
  int exp = 0;
  while (s < end) exp = exp * 10 + (*s++ - '0');
  if (neg_exp) exp = -exp;

  if (exp < -4 || exp >= 16) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = neg_exp ? '-' : '+';
    int a = neg_exp ? -exp : exp;
    if (a >= 100) {
      *o++ = static_cast<char>('0' + a / 100);
      a %= 100;
    }
    *o++ = static_cast<char>('0' + a / 10);
    *o++ = static_cast<char>('0' + a % 10);
  } else if (exp >= 0) {
    int int_digits = exp + 1;
    if (n <= int_digits) {
      std::memcpy(o, digits, n);
      o += n;
      for (int i = n; i < int_digits; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      std::memcpy(o, digits, int_digits);
      o += int_digits;
      *o++ = '.';
      std::memcpy(o, digits + int_digits, n - int_digits);
      o += n - int_digits;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = -1; i > exp; --i) *o++ = '0';
    std::memcpy(o, digits, n);
    o += n;
  }
  return static_cast<std::size_t>(o - buf);
}

}  // namespace velm
