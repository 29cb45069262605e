#include "halvora-types/money_words.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace halvora {

std::string money_words(double usd) {
  if (!std::isfinite(usd)) return "US$?";
  std::array<char, 400> digits{};
  const auto written =
      std::to_chars(digits.data(), digits.data() + digits.size(), usd, std::chars_format::fixed);
  std::string amount(digits.data(), written.ptr);
  if (amount == "-0") amount = "0";
  const std::size_t point = amount.find('.');
  if (point == std::string::npos) {
    amount += ".00";
  } else if (amount.size() - point < 3) {
    amount += '0';
  }
  return "US$" + amount;
}

}  // namespace halvora
