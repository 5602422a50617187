// The project's environment parsing rules, as one table per helper.
#include "ir/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnel_ir::env {
namespace {

// Holds the expected results of the strict parser and of the trimming one for the same text. An
// empty optional means the text is rejected.
struct NumberCase {
  const char* text;
  std::optional<uint64_t> raw, trimmed;
};

TEST(EnvParse, UnsignedDecimal) {
  // One leading plus and leading zeros are accepted, but a minus sign is not. A value of 2^64 is
  // rejected rather than wrapped, and whitespace matters only at the ends: "6 7" fails in both
  // parsers.
  const NumberCase cases[] = {
      {"0", 0, 0},
      {"6", 6, 6},
      {"+6", 6, 6},
      {"4096", 4096, 4096},
      {"007", 7, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"123456789012345678901", std::nullopt, std::nullopt},
      {" 6", std::nullopt, 6},
      {"6 ", std::nullopt, 6},
      {"\t+6\n", std::nullopt, 6},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"-6", std::nullopt, std::nullopt},
      {"++6", std::nullopt, std::nullopt},
      {"6x", std::nullopt, std::nullopt},
      {"6 7", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned(c.text), c.raw) << '"' << c.text << '"';
    EXPECT_EQ(parse_unsigned_trimmed(c.text), c.trimmed) << '"' << c.text << '"';
  }
}

TEST(EnvParse, Utf8Validity) {
  EXPECT_TRUE(is_utf8("plain"));
  // Covers valid sequences of two, three and four bytes in one string.
  EXPECT_TRUE(is_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));  // é € 😀
  EXPECT_FALSE(is_utf8("\xFF"));
  EXPECT_FALSE(is_utf8("\xC3"));          // truncated
  EXPECT_FALSE(is_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

TEST(EnvRead, SwitchesNumbersAndInvalidText) {
  const char* var = "TARNEL_ENV_TEST_VALUE";
  struct Case {
    const char* value;  // null: unset
    bool flag;
    std::optional<uint64_t> number, raw;
    bool has_text;
  };
  // The flag is set only by the exact text 1, so " 1" and "01" leave it off although they parse as
  // numbers. An empty value still counts as text, unlike an unset variable. The last row splits
  // its literal because a hex escape would otherwise take in the digit 1.
  const Case cases[] = {
      {nullptr, false, std::nullopt, std::nullopt, false},
      {"1", true, 1, 1, true},
      {" 1", false, 1, std::nullopt, true},
      {"1 ", false, 1, std::nullopt, true},
      {"01", false, 1, 1, true},
      {"true", false, std::nullopt, std::nullopt, true},
      {"0", false, 0, 0, true},
      {"", false, std::nullopt, std::nullopt, true},
      {"\xFF" "1", false, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The environment is shared by the whole process, so each row must overwrite or clear what the
    // previous row left behind.
    if (c.value) {
      setenv(var, c.value, 1);
    } else {
      unsetenv(var);
    }
    EXPECT_EQ(flag(var), c.flag) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(number(var), c.number) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(number_raw(var), c.raw) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(text(var).has_value(), c.has_text) << (c.value ? c.value : "<unset>");
  }
  setenv(var, "junk", 1);
  // Text that is present but not a number gives the fallback.
  EXPECT_EQ(number_or(var, 42), 42u);
  unsetenv(var);
}

}  // namespace
}  // namespace tarnel_ir::env
