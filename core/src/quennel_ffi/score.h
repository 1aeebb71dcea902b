// The number parser for the score field of a text dictionary line.
//
// A field is a number only when the whole of it is one of these forms:
//   [+-] digits [. digits] [(e|E) [+-] digits]     decimal, a digit on either
//                                                  side of the point at least
//   [+-] (0x|0X) hexdigits [. hexdigits] [(p|P) [+-] digits]
//                                                  hexadecimal, binary exponent
//   [+-] inf | infinity | nan                      any letter case
// An underscore may stand between two digits of one digit run (1_000), and
// nowhere else. The value is rounded to the nearest f32, ties to even; a value
// too large becomes an infinity of its sign, one too small a zero of its sign.
// The sign applies to the infinities; nan is a quiet NaN whatever its sign.
//
// The parser reads no locale (a host set to a decimal-comma locale still reads
// 2.5) and allocates nothing.
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_SCORE_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_SCORE_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace qn::ffi {

// The longest field parseScore accepts: a whole line piece of the text reader.
inline constexpr size_t max_score_field = 4096;

// The value of `field`, or nothing when the field is not exactly one number.
// field.size() must not exceed max_score_field.
std::optional<float> parseScore(std::string_view field);

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_SCORE_H_
