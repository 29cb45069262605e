#include "halvora-obico/normalize.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "codec/refusal.h"
#include "codec/source.h"
#include "codec/utf8.h"
#include "halvora-obico/events.h"
#include "halvora-types/log.h"

namespace halvora::obico {
namespace {

VisionError unreadable(std::string reason, std::span<const std::uint8_t> body) {
  return VisionError{
      VisionError::Unreadable{std::move(reason), RawBytes({body.begin(), body.end()})}};
}

struct UnixInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// A non-negative number of seconds split at the nearest nanosecond, ties to
// even, worked out exactly: the fraction of a double is a 53-bit integer
// times a power of two.
std::optional<UnixInstant> split(double x) {
  if (!(x >= 0) || x >= 0x1p63) return std::nullopt;
  const double whole = std::floor(x);
  UnixInstant instant{static_cast<std::int64_t>(whole), 0};
  const double fraction = x - whole;
  if (fraction == 0) return instant;
  int exponent = 0;
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(std::frexp(fraction, &exponent), 53));
  const int shift = 53 - exponent;  // fraction = mantissa / 2^shift
  // mantissa * 1e9 < 2^83, so from a shift of 84 on it is less than half a nanosecond.
  if (shift >= 84) return instant;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;
  const unsigned __int128 one = 1;
  auto nanos = static_cast<std::uint64_t>(scaled >> shift);
  const unsigned __int128 rest = scaled & ((one << shift) - 1);
  const unsigned __int128 half = one << (shift - 1);
  if (rest > half || (rest == half && nanos % 2 == 1)) ++nanos;
  if (nanos == 1'000'000'000u) {
    ++instant.seconds;
    nanos = 0;
  }
  instant.nanos = static_cast<std::uint32_t>(nanos);
  return instant;
}

// Plain decimal with the fewest digits that read back, no point for a whole
// number: the shortest digits, laid out without an exponent.
std::string plain_decimal(const codec::Value& number) {
  if (number.kind() == codec::Kind::kUnsigned) return std::to_string(number.as_unsigned());
  if (number.kind() == codec::Kind::kSigned) return std::to_string(number.as_signed());
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number.as_number(),
                                 std::chars_format::scientific);
  const std::string_view text(buffer, end.ptr);  // "-d.ddde+XX"
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.digits times ten to the power `point`.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(point - count, '0');
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

std::optional<UnixInstant> unix_instant(const codec::Value& number) {
  switch (number.kind()) {
    case codec::Kind::kUnsigned:
      if (number.as_unsigned() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return UnixInstant{static_cast<std::int64_t>(number.as_unsigned()), 0};
    case codec::Kind::kSigned:
      if (number.as_signed() < 0) return std::nullopt;
      return UnixInstant{number.as_signed(), 0};
    default: return split(number.as_number());
  }
}

PayloadPrint payload_print(const std::optional<Correlation>& print) {
  if (!print) return {};
  return {print->print_id, print->file_name, print->started_at, print->ended_at};
}

// A print Obico sent only as a stub stands for none.
const ObicoPrintInfo* real_print(const ObicoPrintInfo* print) {
  return print && !print->is_stub() ? print : nullptr;
}

// The image address when the post carries one a URL can be. One that will
// not do is said once, as the log shows an address, and the alert goes on
// without its picture.
std::optional<WebAddress> image_of(const std::optional<std::string>& url) {
  // Obico sends an empty address for an alert that has no picture.
  if (!url || codec::trim_unicode_space(*url).empty()) return std::nullopt;
  auto address = WebAddress::make(*url);
  if (!address) {
    log::warning("an alert's picture is not fetched: its address {} will not do, as {}",
                 codec::quote_literal(log::shown_url(*url)), address.error().message());
    return std::nullopt;
  }
  return std::move(*address);
}

// The post as it is kept: as it came, but for a picture address carrying a
// user, a password, a query or a fragment, which may hold a secret and is
// kept as the log shows it. Replaced where it stands when the post spells it
// as this system would; otherwise the post is written again with it replaced.
std::vector<std::uint8_t> kept_post(std::vector<std::uint8_t> body, codec::Value& document,
                                    const std::optional<std::string>& image_url) {
  if (!image_url) return body;
  const std::string shown = log::shown_url(*image_url);
  if (shown == *image_url) return body;
  std::string quoted;
  codec::append_json_string(quoted, *image_url);
  std::string replacement;
  codec::append_json_string(replacement, shown);
  std::string text(body.begin(), body.end());
  if (text.find(quoted) != std::string::npos) {
    for (std::size_t at = text.find(quoted); at != std::string::npos;
         at = text.find(quoted, at + replacement.size())) {
      text.replace(at, quoted.size(), replacement);
    }
  } else if (document.is_object()) {
    document.as_object().insert_or_assign("img_url", codec::Value(shown));
    text = codec::compact(document);
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

VisionResult<std::optional<Timestamp>> instant_of(const std::optional<ObicoTimestamp>& seconds,
                                                  std::string_view member,
                                                  std::span<const std::uint8_t> body) {
  if (!seconds) return std::nullopt;
  const auto refuse = [&] {
    return std::unexpected(
        unreadable(fmt::format("`print.{}` is {}, which names no instant this system can hold",
                               member, plain_decimal(seconds->seconds)),
                   body));
  };
  auto instant = unix_instant(seconds->seconds);
  if (!instant) return refuse();
  auto timestamp = Timestamp::from_unix(instant->seconds, instant->nanos);
  if (!timestamp) return refuse();
  return *timestamp;
}

VisionResult<Correlation> Correlation::of(const ObicoPrintInfo& print,
                                          std::span<const std::uint8_t> body) {
  auto started = instant_of(print.started_at, "started_at", body);
  if (!started) return std::unexpected(std::move(started.error()));
  auto ended = instant_of(print.ended_at, "ended_at", body);
  if (!ended) return std::unexpected(std::move(ended.error()));
  return Correlation{print.id, print.filename, *started, *ended};
}

VisionResult<NormalizedAlert> read(std::vector<std::uint8_t> body,
                                   const std::optional<std::string>& content_type,
                                   Timestamp received_at) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto document = codec::parse(text);
  if (!document) {
    return std::unexpected(
        unreadable(fmt::format("the body arrived as {} and is not JSON: {}",
                               content_type ? *content_type : "no content type",
                               document.error().text()),
                   body));
  }
  const codec::Value* event = document->find("event");
  const codec::Value* type = event ? event->find("type") : nullptr;
  if (!type || !type->is_string()) {
    return std::unexpected(
        unreadable("the body carries no string at /event/type naming its shape", body));
  }

  const ObicoPrintInfo* print = nullptr;
  std::optional<std::string> image_url;
  std::optional<Detection> detection;
  bool filament_change = false;
  std::optional<ObicoFailureAlert> alert;
  std::optional<ObicoPrinterNotification> notification;
  if (type->as_string() == kPrintFailure) {
    auto read = codec::from_value(*document, &read_failure_alert);
    if (!read) {
      return std::unexpected(
          unreadable(fmt::format("the body is not a failure alert: {}", read.error().text()), body));
    }
    alert = std::move(*read);
    print = &alert->print;
    image_url = alert->img_url;
    detection = Detection{alert->printer.id, alert->event.is_warning, alert->event.print_paused};
  } else {
    auto read = codec::from_value(*document, &read_printer_notification);
    if (!read) {
      return std::unexpected(unreadable(
          fmt::format("the body is not a printer notification: {}", read.error().text()), body));
    }
    notification = std::move(*read);
    print = notification->print ? &*notification->print : nullptr;
    image_url = notification->img_url;
    filament_change = notification->event.type == ObicoEventType::kFilamentChange;
  }

  std::optional<Correlation> correlation;
  if (const ObicoPrintInfo* real = real_print(print)) {
    auto correlated = Correlation::of(*real, body);
    if (!correlated) return std::unexpected(std::move(correlated.error()));
    correlation = std::move(*correlated);
  }

  auto event_body =
      alert ? EventBody::of(ObicoFailureAlertPayload{alert->event.is_warning,
                                                     alert->event.print_paused,
                                                     payload_print(correlation)})
            : EventBody::of(ObicoPrinterNotificationPayload{
                  notification_type_of(notification->event.type), payload_print(correlation)});
  if (!event_body) {
    return std::unexpected(unreadable(
        fmt::format("the payload would not render: {}", event_body.error().message()), body));
  }

  std::optional<halvora::Correlation> about;
  if (correlation) {
    about = halvora::Correlation{correlation->file_name, correlation->started_at,
                                 correlation->ended_at, correlation->print_id};
  }
  return NormalizedAlert{
      .source = std::string(obico_source()),
      .body = std::move(*event_body),
      .raw = RawBytes(kept_post(std::move(body), *document, image_url)),
      .image = image_of(image_url),
      .correlation = std::move(about),
      .detection = detection,
      .received_at = received_at,
      .filament_change = filament_change,
  };
}

}  // namespace halvora::obico
