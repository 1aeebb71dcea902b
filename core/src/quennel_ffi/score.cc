#include "quennel_ffi/score.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/check.h"

namespace qn::ffi {
namespace {

bool isDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `lower` is all lower case.
bool equalsIgnoringCase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lowerAscii(s[i]) != lower[i]) return false;
  }
  return true;
}

// Walks the field once, checking the grammar and copying every character that
// std::from_chars needs (no sign, no 0x, no underscores) into `out`.
class FieldScanner {
 public:
  FieldScanner(std::string_view field, size_t start, char* out)
      : field_(field), pos_(start), out_(out) {}

  bool atEnd() const { return pos_ == field_.size(); }
  size_t copied() const { return copied_; }

  // True when the next character is `a` or `b`; copies it as `as` and steps
  // over it.
  bool take(char a, char b, char as) {
    if (atEnd() || (field_[pos_] != a && field_[pos_] != b)) return false;
    ++pos_;
    out_[copied_++] = as;
    return true;
  }

  // A run of digits in which every underscore stands between two digits.
  // Returns the number of digits, or nothing when an underscore is misplaced.
  // Leading zeros of the run are counted in `leading_zeros` when it is given.
  std::optional<size_t> digitRun(bool hex, size_t* leading_zeros = nullptr) {
    size_t digits = 0;
    bool only_zeros = true;
    while (!atEnd()) {
      const char c = field_[pos_];
      if (isDigit(c, hex)) {
        if (c != '0') only_zeros = false;
        if (only_zeros && leading_zeros != nullptr) ++*leading_zeros;
        out_[copied_++] = c;
        ++digits;
        ++pos_;
      } else if (c == '_') {
        const bool before = digits > 0;
        const bool after = pos_ + 1 < field_.size() && isDigit(field_[pos_ + 1], hex);
        if (!before || !after) return std::nullopt;
        ++pos_;
      } else {
        break;
      }
    }
    return digits;
  }

  // Value of the digits just copied from out_[from..], saturated well beyond
  // any exponent that still matters for an f32.
  int64_t decimalValue(size_t from) const {
    int64_t v = 0;
    for (size_t i = from; i < copied_; ++i) {
      v = v * 10 + (out_[i] - '0');
      if (v > 1'000'000'000) return 1'000'000'000;
    }
    return v;
  }

 private:
  std::string_view field_;
  size_t pos_;
  char* out_;
  size_t copied_ = 0;
};

}  // namespace

std::optional<float> parseScore(std::string_view field) {
  QN_CHECK(field.size() <= max_score_field);
  size_t start = 0;
  const bool negative = !field.empty() && field[0] == '-';
  if (!field.empty() && (field[0] == '-' || field[0] == '+')) start = 1;
  const std::string_view rest = field.substr(start);
  if (rest.empty()) return std::nullopt;

  if (equalsIgnoringCase(rest, "inf") || equalsIgnoringCase(rest, "infinity")) {
    const float inf = std::numeric_limits<float>::infinity();
    return negative ? -inf : inf;
  }
  if (equalsIgnoringCase(rest, "nan")) return std::numeric_limits<float>::quiet_NaN();

  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) start += 2;

  char digits[max_score_field];
  FieldScanner scan(field, start, digits);

  // Leading zeros tell a value too large from one too small when from_chars
  // reports it out of range.
  size_t int_leading_zeros = 0;
  size_t frac_leading_zeros = 0;
  const auto int_digits = scan.digitRun(hex, &int_leading_zeros);
  if (!int_digits) return std::nullopt;
  size_t frac_digits = 0;
  if (scan.take('.', '.', '.')) {
    const auto run = scan.digitRun(hex, &frac_leading_zeros);
    if (!run) return std::nullopt;
    frac_digits = *run;
  }
  if (*int_digits + frac_digits == 0) return std::nullopt;

  int64_t exponent = 0;
  if (hex ? scan.take('p', 'P', 'p') : scan.take('e', 'E', 'e')) {
    bool exponent_negative = false;
    if (scan.take('-', '-', '-')) {
      exponent_negative = true;
    } else {
      scan.take('+', '+', '+');
    }
    const size_t from = scan.copied();
    const auto run = scan.digitRun(false);
    if (!run || *run == 0) return std::nullopt;
    exponent = scan.decimalValue(from);
    if (exponent_negative) exponent = -exponent;
  }
  if (!scan.atEnd()) return std::nullopt;

  float value = 0.0f;
  const auto [end, ec] = std::from_chars(digits, digits + scan.copied(), value,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // The value is 0.d1d2... x radix^order, d1 the first non-zero digit, so
    // a positive order means it is at least 1: too large, not too small.
    const size_t significant_int = *int_digits - int_leading_zeros;
    const int64_t order = significant_int > 0 ? static_cast<int64_t>(significant_int)
                                              : -static_cast<int64_t>(frac_leading_zeros);
    const int64_t magnitude = (hex ? 4 * order : order) + exponent;
    value = magnitude > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || end != digits + scan.copied()) {
    // The grammar above admits only what from_chars reads whole.
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace qn::ffi
