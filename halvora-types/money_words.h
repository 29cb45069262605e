// An amount of money as every place that tells one writes it: the messages,
// the page, the API's sentences, the command and the server's log.
#pragma once

#include <string>

namespace halvora {

// "US$0.0493", "US$5.00", "US$0.00012": "US$" then the amount in the fewest
// digits that read back as the same number, never in exponent form, with at
// least two after the point. A cost is never rounded: a turn's few
// hundredths of a cent still show.
std::string money_words(double usd);

}  // namespace halvora
