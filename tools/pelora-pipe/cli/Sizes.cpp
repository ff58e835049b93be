#include "cli/Sizes.h"

#include <limits>

namespace pipetool {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

unsigned ShiftOf(char suffix) {
  switch (suffix) {
    case 'k':
    case 'K':
      return 10;
    case 'm':
    case 'M':
      return 20;
    case 'g':
    case 'G':
      return 30;
    case 't':
    case 'T':
      return 40;
    default:
      return 64;  // not a suffix
  }
}

// Digits with an optional fraction: whole + fraction / scale.
struct Number {
  std::uint64_t whole = 0;
  std::uint64_t fraction = 0;
  std::uint64_t scale = 1;
};

// Reads a Number at `i` and moves `i` past it. False without digits before the point or after
// it, or for a whole part of 2^64 and more.
bool ReadNumber(const std::string& text, std::size_t& i, Number& number) {
  const std::size_t start = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (number.whole > (kMax - digit) / 10) {
      return false;
    }
    number.whole = number.whole * 10 + digit;
  }
  if (i == start) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    // Up to 18 decimals of fraction: enough for any byte count, and 10^18 fits in 64 bits.
    const std::size_t point = ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (i - point < 18) {
        number.fraction = number.fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        number.scale *= 10;
      }
    }
    if (i == point) {
      return false;
    }
  }
  return true;
}

// `number` percent of `total`, rounded down.
bool ShareOf(const Number& number, std::uint64_t total, std::uint64_t& value) {
  if (total == 0 || number.whole > 100 || (number.whole == 100 && number.fraction != 0)) {
    return false;
  }
  // total < 2^64 and the share is at most 1: no overflow.
  const long double share =
      (static_cast<long double>(number.whole) +
       static_cast<long double>(number.fraction) / static_cast<long double>(number.scale)) /
      100;
  value = static_cast<std::uint64_t>(share * static_cast<long double>(total));
  return true;
}

// `number` times 2^shift, rounded down; false past 64 bits.
bool Scaled(const Number& number, unsigned shift, std::uint64_t& value) {
  if (number.whole > (kMax >> shift)) {
    return false;
  }
  // fraction / scale < 1, so its share of 2^shift is below 2^shift: no overflow past the check.
  const auto part = static_cast<std::uint64_t>(static_cast<long double>(number.fraction) /
                                               static_cast<long double>(number.scale) *
                                               static_cast<long double>(std::uint64_t{1} << shift));
  const std::uint64_t base = number.whole << shift;
  if (part > kMax - base) {
    return false;
  }
  value = base + part;
  return true;
}

// Rounded down to two decimals, trailing zeros left out: "3.99", "1.5", "22".
std::string Hundredths(long double value) {
  const auto hundredths = static_cast<std::uint64_t>(value * 100);
  std::string text = std::to_string(hundredths / 100);
  if (const std::uint64_t rest = hundredths % 100; rest != 0) {
    text += '.';
    text += static_cast<char>('0' + rest / 10);
    if (rest % 10 != 0) {
      text += static_cast<char>('0' + rest % 10);
    }
  }
  return text;
}

}  // namespace

SizeParse ReadSize(const std::string& text, std::uint64_t& value, std::uint64_t percentOf) {
  std::size_t i = 0;
  Number number;
  if (!ReadNumber(text, i, number) || text.size() - i > 1) {
    return SizeParse::kBad;
  }
  if (i < text.size() && text[i] == '%') {
    if (percentOf != 0 && (number.whole > 100 || (number.whole == 100 && number.fraction != 0))) {
      return SizeParse::kOverAll;
    }
    return ShareOf(number, percentOf, value) ? SizeParse::kOk : SizeParse::kBad;
  }
  unsigned shift = 0;
  if (i < text.size()) {
    shift = ShiftOf(text[i]);
    if (shift == 64) {
      return SizeParse::kBad;
    }
  }
  if (!Scaled(number, shift, value)) {
    return SizeParse::kBad;
  }
  // A fraction of a unit is rounded down ("1.5G"); a fraction of a byte is a mistake.
  return shift == 0 && number.fraction != 0 ? SizeParse::kFraction : SizeParse::kOk;
}

bool ParseSize(const std::string& text, std::uint64_t& value, std::uint64_t percentOf) {
  return ReadSize(text, value, percentOf) == SizeParse::kOk;
}

std::string SizeInUnitsOf(std::uint64_t bytes, const std::string& typed, std::uint64_t percentOf) {
  const char last = typed.empty() ? '\0' : typed.back();
  if (last == '%' && percentOf != 0) {
    return Hundredths(static_cast<long double>(bytes) * 100 / static_cast<long double>(percentOf)) +
           "%";
  }
  unsigned shift = ShiftOf(last);
  if (shift == 64) {
    return std::to_string(bytes);
  }
  // Less than one of the user's unit reads as nothing ("0T"): the largest unit it fills instead.
  static const char kUnits[] = {'k', 'M', 'G', 'T'};
  char unit = last;
  while (shift > 10 && bytes < (std::uint64_t{1} << shift)) {
    shift -= 10;
    unit = kUnits[shift / 10 - 1];
  }
  if (bytes < (std::uint64_t{1} << shift)) {
    return std::to_string(bytes);
  }
  return Hundredths(static_cast<long double>(bytes) /
                    static_cast<long double>(std::uint64_t{1} << shift)) +
         unit;
}

}  // namespace pipetool
