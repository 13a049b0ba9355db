// Float text as the host's repr(float) writes it.
#pragma once
#include <cstddef>

namespace velm {

// Longest text that format_float_repr writes.
constexpr std::size_t kFloatReprMax = 32;

// Writes the host's repr() of the finite double `v` into `buf` (room for
// kFloatReprMax bytes) and returns its length: the shortest decimal digits
// that read back as `v`, in positional form with at least one digit after the
// point ("0.5", "1.0", "-0.0", "123.0") when the decimal exponent lies in
// [-4, 16), otherwise as mantissa, "e", sign and at least two exponent digits
// ("1e+16", "1e-05", "1.5e+300").
std::size_t format_float_repr(double v, char* buf);

}  // namespace velm
