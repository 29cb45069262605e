/*
 * Keeps two facts between reads, when the current run of failures began and whether it has been
 * recorded; an answer clears both.
 */
#include "halvora-core/printer_unread.h"

#include <algorithm>

namespace halvora {

void UnreadPrinter::recorded_unread(Timestamp since) {
  since_ = since;
  recorded_ = true;
}

std::optional<PrinterUnreadPayload> UnreadPrinter::failed(Timestamp at, std::string why) {
  if (!since_) since_ = at;
  if (recorded_) return std::nullopt;
  // An instant past the years the text form carries never comes.
  auto due = since_->plus_seconds(after_.count());
  if (!due || at < *due) return std::nullopt;
  recorded_ = true;
  return PrinterUnreadPayload{*since_, std::move(why)};
}

std::optional<PrinterReadAgainPayload> UnreadPrinter::answered(Timestamp at) {
  const std::optional<Timestamp> since = std::exchange(since_, std::nullopt);
  if (!std::exchange(recorded_, false) || !since) return std::nullopt;
  const std::int64_t took = at.unix_seconds() - since->unix_seconds();
  // A clock set back could make took negative, say -5, which the cast would turn into a huge
  // count, so it stops at 0.
  return PrinterReadAgainPayload{*since, static_cast<std::uint64_t>(std::max<std::int64_t>(took, 0))};
}

}  // namespace halvora
