// The fixed letter/number table and the UTF-8 decoder give what ICU gives.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <string>

#include "core/utf8.hpp"
#include "signature/headers.hpp"

namespace {

TEST(IcuAgreement, LetterNumberTableMatchesIcuForEveryCodePoint) {
  int mismatches = 0;
  // The loop goes one past the last code point, so 0x110000 is asked too and IsValid must refuse
  // it.
  for (UChar32 c = 0; c <= 0x10FFFF + 1; ++c) {
    // The hyphen counts as valid although ICU files it under punctuation. The range test stands
    // before the macro so that 0x110000 does not reach it.
    const bool icu = c == '-' || (c <= 0x10FFFF && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0);
    if (signature::IsValid(static_cast<char32_t>(c)) != icu && ++mismatches <= 10)
      ADD_FAILURE() << "U+" << std::hex << c << " table says " << !icu;
  }
  EXPECT_EQ(mismatches, 0) << "regenerate src/signature/letter_number_table.inc with tools/unicode/letter_number_table.cpp";
}

TEST(IcuAgreement, Utf8DecoderAcceptsAndRejectsWhatIcuDoes) {
  // Every first and second byte, with third and fourth bytes around the trail-byte limits.
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF0};
  int mismatches = 0;
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      for (unsigned char b2 : edges) {
        for (unsigned char b3 : edges) {
          const std::string s{static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3)};
          // Each prefix of one to four bytes is decoded, so sequences cut off by the end of the
          // text are compared as well.
          for (std::size_t length = 1; length <= s.size(); ++length) {
            const std::string_view text(s.data(), length);
            std::size_t i = 0;
            const char32_t ours = core::NextCodePoint(text, i);
            int32_t j = 0;
            UChar32 icu = 0;
            U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), j, static_cast<int32_t>(length), icu);
            // ICU marks malformed input with a negative value and may step over several bytes,
            // whereas NextCodePoint must step over exactly one: for E2 82 41 ICU stops at 2 and i
            // must be 1.
            const bool same = icu < 0 ? ours == core::kInvalidUtf8 && i == 1
                                      : ours == static_cast<char32_t>(icu) && i == static_cast<std::size_t>(j);
            if (!same && ++mismatches <= 10)
              ADD_FAILURE() << std::hex << b0 << " " << b1 << " " << int{b2} << " " << int{b3} << " length " << length;
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
