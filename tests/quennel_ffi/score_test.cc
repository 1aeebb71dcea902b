/*
 * Checks parseScore, which turns a text field into a float, or into no value when the field as a
 * whole does not fit the grammar. One table pairs accepted fields with exact floats and another
 * lists fields to refuse; further tests cover NaN, fields thousands of characters long and a
 * locale with a decimal comma. The locale test changes state shared by the whole process and puts
 * it back before it checks its results.
 */
#include "quennel_ffi/score.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace qn::ffi {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

// isnan alone also accepts signaling NaNs. In a 32-bit IEEE float the top mantissa bit,
// 0x00400000, tells them apart: set means quiet. The sign bit is not looked at.
bool isQuietNan(float f) {
  return std::isnan(f) && (std::bit_cast<uint32_t>(f) & 0x00400000u) != 0;
}

TEST(ParseScoreTest, AcceptsEveryFormOfTheGrammar) {
  struct Case {
    const char* field;
    float value;
  };
  // The rounding rows sit on or beside ties: 16777217 is halfway between 16777216 and 16777218 and
  // goes to the even mantissa, while 16777219 goes up to 16777220. 7e-46 is just under half the
  // smallest denormal, so it becomes zero.
  const Case cases[] = {
      // decimal
      {"1", 1.0f},
      {"2.5", 2.5f},
      {"-3", -3.0f},
      {"+4", 4.0f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"-16.812941", -16.812941f},
      {"0.1", 0.1f},
      {"007", 7.0f},
      {"1e3", 1000.0f},
      {"1E3", 1000.0f},
      {"1e+3", 1000.0f},
      {"25e-1", 2.5f},
      {".5e1", 5.0f},
      // underscores between digits, in any digit run
      {"1_000", 1000.0f},
      {"1_000.000_5", 1000.0005f},
      {"1e1_0", 1e10f},
      // hexadecimal with and without a binary exponent
      {"0x1p-2", 0.25f},
      {"0X1.8P1", 3.0f},
      {"-0x10", -16.0f},
      {"0xA", 10.0f},
      {"0xff", 255.0f},
      {"0x.8", 0.5f},
      {"0x1.", 1.0f},
      {"0x1e3", 483.0f},  // e is a hex digit, not an exponent
      {"0x1_0", 16.0f},
      {"0x1p+4", 16.0f},
      // rounding to nearest, ties to even
      {"16777217", 16777216.0f},
      {"16777219", 16777220.0f},
      {"1.00000005960464477539062500001", 1.00000011920928955078125f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1.4e-45", std::numeric_limits<float>::denorm_min()},
      {"0x1p-149", std::numeric_limits<float>::denorm_min()},
      // infinities in any case, with their sign
      {"inf", inf},
      {"-INF", -inf},
      {"+iNf", inf},
      {"Infinity", inf},
      {"-infinity", -inf},
      // too large or too small for an f32
      {"1e50", inf},
      {"-1e50", -inf},
      {"3.4028236e38", inf},
      {"0x1p128", inf},
      {"1e999999999999999999999", inf},
      {"1e-50", 0.0f},
      {"-1e-50", 0.0f},
      {"7e-46", 0.0f},
      {"0x1p-151", 0.0f},
      {"0.0000000001e-99999999999", 0.0f},
      {"0e99999", 0.0f},
      {"-0", 0.0f},
  };
  for (const Case& c : cases) {
    auto v = parseScore(c.field);
    ASSERT_TRUE(v.has_value()) << c.field;
    // Compared with ==, under which -0.0f equals 0.0f, so the rows expecting 0.0f accept a zero of
    // either sign.
    EXPECT_EQ(*v, c.value) << c.field;
  }
}

TEST(ParseScoreTest, NanIsQuietWhateverItsSign) {
  for (const char* field : {"nan", "NaN", "-nan", "+NAN"}) {
    auto v = parseScore(field);
    ASSERT_TRUE(v.has_value()) << field;
    // A NaN is unequal even to itself, so its bits are tested instead of its value.
    EXPECT_TRUE(isQuietNan(*v)) << field;
  }
}

TEST(ParseScoreTest, RejectsEverythingElseAsAWhole) {
  // Many of these start with a valid number ("1.5x", "1 ", "1e+"), so a parser that stops at the
  // first bad character would accept them. An underscore needs a digit on both sides, which "1_.5"
  // and "0x_1" lack.
  const char* const cases[] = {
      "",          "abc",  "1.5x",    "2,5",    "_1",  "1_",       "1__0", "1_.5",
      "1._5",      "1_e5", "1e_5",    "1e5_",   "0x",  "0x.",      "0x_1", "0_x1",
      "0xg",       "0x1p", "0x1p1.5", "0x1p_1", "1p3", "1e",       "1e+",  "1e-",
      "e5",        ".",    "+",       "-",      "+-1", "--1",      "++1",  "1.2.3",
      "1e5.5",     "1 ",   " 1",      "1\t",    "1d",  "1f",       "0b1",  "infin",
      "infinityx", "inf_", "nan(1)",  "nana",   "in",  "\xd9\xa1",  // Arabic 1
      "1\xc2\xa0",  // a no-break space behind the number
  };
  for (const char* field : cases)
    EXPECT_FALSE(parseScore(field).has_value()) << field;
}

TEST(ParseScoreTest, LongFieldsRoundAndSaturate) {
  // Thousands of digits, as a 4095-byte piece can hold.
  const std::string tiny = "0." + std::string(4000, '0') + "1";
  EXPECT_EQ(parseScore(tiny), 0.0f);
  const std::string huge = "1" + std::string(4000, '0');
  EXPECT_EQ(parseScore(huge), inf);
  const std::string one = "1." + std::string(4000, '0');
  EXPECT_EQ(parseScore(one), 1.0f);
  // Builds -1 followed by 1000 grouped zeros, scaled by e-1000, which is exactly -1. Saturating
  // the digits before applying the exponent would give -inf.
  std::string grouped = "-1";
  for (int i = 0; i < 1000; ++i)
    grouped += "_0";
  grouped += "e-1000";
  EXPECT_EQ(parseScore(grouped), -1.0f);
}

// A host that has set a locale with a decimal comma still reads 2.5 as 2.5.
TEST(ParseScoreTest, IgnoresTheHostLocale) {
  // Copied into a string because later setlocale calls may overwrite the buffer behind the
  // returned pointer.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* comma_locale = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                           "ru_RU.UTF-8", "nl_NL.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr &&
        std::string(std::localeconv()->decimal_point) == ",") {
      comma_locale = name;
      break;
    }
  }
  // The loop may have set a locale whose decimal point is not a comma, so the saved one is
  // restored before skipping too.
  if (comma_locale == nullptr) {
    std::setlocale(LC_ALL, saved.c_str());
    GTEST_SKIP() << "no decimal-comma locale installed";
  }
  const auto dot = parseScore("2.5");
  const auto comma = parseScore("2,5");
  const auto exponent = parseScore("-1.25e1");
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(dot, 2.5f) << comma_locale;
  EXPECT_FALSE(comma.has_value()) << comma_locale;
  EXPECT_EQ(exponent, -12.5f) << comma_locale;
}

}  // namespace
}  // namespace qn::ffi
