#include "halvora-obico/normalize.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "halvora-types/log_testing.h"

#include <string>
#include <vector>

namespace halvora::obico {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

const Timestamp kReceived = *Timestamp::from_str("2025-03-01T12:00:00Z");

VisionResult<NormalizedAlert> read_text(std::string_view text,
                                        std::optional<std::string> content_type = std::nullopt) {
  return read(bytes(text), content_type, kReceived);
}

// The reason of an unreadable-body refusal, or "" when the body was read.
std::string reason_of(const VisionResult<NormalizedAlert>& result) {
  if (result) return "";
  auto* unreadable = std::get_if<VisionError::Unreadable>(&result.error().cause);
  return unreadable ? unreadable->reason : "not an unreadable body: " + result.error().message();
}

// A failure alert as Obico's webhook sends it.
constexpr std::string_view kFailureAlert = R"({
  "event": {"type": "PrintFailure", "is_warning": false, "print_paused": true},
  "printer": {"id": 7, "name": "Prusa MK4"},
  "print": {"id": 1234, "filename": "benchy.gcode", "started_at": 1740830400.25, "ended_at": null},
  "img_url": "https://obico.example/media/tsd-pics/raw/7/1234/1740830500.jpg"
})";

TEST(NormalizeTest, FailureAlertAsObicoSendsIt) {
  auto alert = read_text(kFailureAlert, "application/json");
  ASSERT_TRUE(alert.has_value()) << alert.error().message();
  EXPECT_EQ(alert->source, "obico");
  EXPECT_EQ(alert->body.to_text(),
            R"({"kind":"obico_failure_alert","payload":{"file_name":"benchy.gcode",)"
            R"("is_warning":false,"obico_print_id":1234,"print_paused":true,)"
            R"("started_at":"2025-03-01T12:00:00.250Z"}})");
  EXPECT_EQ(alert->raw, RawBytes(bytes(kFailureAlert)));
  ASSERT_TRUE(alert->image.has_value());
  EXPECT_EQ(alert->image->text(), "https://obico.example/media/tsd-pics/raw/7/1234/1740830500.jpg");
  EXPECT_EQ(alert->correlation,
            (halvora::Correlation{"benchy.gcode", *Timestamp::from_str("2025-03-01T12:00:00.25Z"),
                                  std::nullopt, 1234}));
  EXPECT_EQ(alert->detection, (Detection{7, false, true}));
  EXPECT_EQ(alert->received_at, kReceived);
  EXPECT_FALSE(alert->filament_change);
}

// A picture address that may carry a secret is kept in the post as the log
// shows it, the rest of the post as it came; one that will not do is said
// once, shown the same way, and the alert goes on without a picture.
TEST(NormalizeTest, APicturesSecretsAreNotKeptInThePost) {
  const auto alert = [](std::string_view img_url) {
    return fmt::format(
        R"({{"event":{{"type":"PrintFailure","is_warning":false,"print_paused":false}},)"
        R"("printer":{{"id":7,"name":"p"}},"print":{{"id":1,"filename":"a"}},"img_url":{}}})",
        img_url);
  };
  struct Case {
    std::string name;
    std::string img_url;  // as the post spells it
    std::string kept;     // as the kept post spells it
    std::optional<std::string> image;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {"a plain address", R"("https://o.example/1.jpg")", R"("https://o.example/1.jpg")",
       "https://o.example/1.jpg", {}},
      {"no address, as Obico sends an alert without a picture", R"("")", R"("")", std::nullopt, {}},
      {"a signed address", R"("https://o.example/1.jpg?X-Amz-Signature=s3cr3t#t0k3n")",
       "\"https://o.example/1.jpg?\u2026#\u2026\"",
       "https://o.example/1.jpg?X-Amz-Signature=s3cr3t#t0k3n", {}},
      {"an address with a password", R"("http://u:pa55@o.example/1.jpg")",
       R"("http://o.example/1.jpg")", std::nullopt,
       {"warning: an alert's picture is not fetched: its address \"http://o.example/1.jpg\" will "
        "not do, as it carries user information (a name or a password before an `@`), which this "
        "system neither keeps nor sends"}},
      {"an ftp address", R"("ftp://o.example/1.jpg?k=s3cr3t")", "\"ftp://o.example/1.jpg?\u2026\"",
       std::nullopt,
       {"warning: an alert's picture is not fetched: its address \"ftp://o.example/1.jpg?\u2026\" "
        "will not do, as it must be an http:// or https:// URL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const log::CapturedLog captured;
    auto read = read_text(alert(c.img_url));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->raw, RawBytes(bytes(alert(c.kept))));
    EXPECT_EQ(read->image ? std::optional(read->image->text()) : std::nullopt, c.image);
    EXPECT_EQ(captured.lines(), c.told);
  }
  // Spelt otherwise than this system would, the post is written again.
  auto escaped = read_text(alert(R"("https:\/\/o.example\/1.jpg?sig=s3cr3t")"));
  ASSERT_TRUE(escaped);
  const std::string kept(escaped->raw.bytes().begin(), escaped->raw.bytes().end());
  EXPECT_EQ(kept.find("s3cr3t"), std::string::npos) << kept;
  auto parsed = codec::parse(kept);
  ASSERT_TRUE(parsed) << kept;
  EXPECT_EQ(codec::compact(*parsed->find("img_url")), "\"https://o.example/1.jpg?\u2026\"");
  EXPECT_EQ(codec::compact(*parsed->find("printer")), R"({"id":7,"name":"p"})");
}

TEST(NormalizeTest, NotificationsAsObicoSendsThem) {
  struct Case {
    std::string_view body;
    std::string_view payload;
    bool image;
    bool correlated;
    bool filament_change;
  };
  const Case cases[] = {
      // Obico sends only the type, a print and an image link.
      {R"({"event":{"type":"PrintDone"},"printer":{"id":7,"name":"p"},
           "print":{"id":12,"filename":"a.gcode","started_at":1740830400,"ended_at":1740834000},
           "img_url":"http://obico.local/p.jpg"})",
       R"({"ended_at":"2025-03-01T13:00:00Z","file_name":"a.gcode","notification_type":"done",)"
       R"("obico_print_id":12,"started_at":"2025-03-01T12:00:00Z"})",
       true, true, false},
      // An idle printer: the stub print and an empty image link.
      {R"({"event":{"type":"HeaterCooledDown"},"printer":{"id":7,"name":"p"},
           "print":{"id":0,"filename":"","started_at":"","ended_at":""},"img_url":""})",
       R"({"notification_type":"heater_cooled"})", false, false, false},
      // Neither print nor image; flags read when present.
      {R"({"event":{"type":"PrintDone","is_warning":true,"print_paused":true},
           "printer":{"id":7,"name":"p"}})",
       R"({"notification_type":"done"})", false, false, false},
      {R"({"event":{"type":"FilamentChange"},"printer":{"id":7,"name":"p"},"print":null,
           "img_url":null})",
       R"({"notification_type":"filament_change"})", false, false, true},
      // Members nobody names change nothing, at any level.
      {R"({"event":{"type":"PrintStarted","x":1},"printer":{"id":7,"name":"p","y":[]},
           "print":{"id":3,"filename":"b.gcode","z":{}},"extra":true})",
       R"({"file_name":"b.gcode","notification_type":"started","obico_print_id":3})", false, true,
       false},
      // Positional forms; a print array may stop after its file name.
      {R"({"event":{"type":"PrintResumed"},"printer":[7,"p"],"print":[3,"b.gcode"]})",
       R"({"file_name":"b.gcode","notification_type":"resumed","obico_print_id":3})", false, true,
       false},
      // A repeated member counts with its last value.
      {R"({"event":{"type":"PrintPaused"},"printer":{"id":7,"name":"p"},
           "print":{"id":3,"filename":"old","filename":"new"}})",
       R"({"file_name":"new","notification_type":"paused","obico_print_id":3})", false, true,
       false},
      // An image link no URL can be is dropped, not refused.
      {R"({"event":{"type":"PrintCancelled"},"printer":{"id":7,"name":"p"},"img_url":"a b"})",
       R"({"notification_type":"cancelled"})", false, false, false},
      {R"({"event":{"type":"HeaterTargetReached"},"printer":{"id":7,"name":"p"}})",
       R"({"notification_type":"heater_target"})", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto alert = read_text(c.body);
    ASSERT_TRUE(alert.has_value()) << alert.error().message();
    EXPECT_EQ(alert->body.kind.name(), "obico_printer_notification");
    EXPECT_EQ(codec::compact(alert->body.payload), c.payload);
    EXPECT_EQ(alert->image.has_value(), c.image);
    EXPECT_EQ(alert->correlation.has_value(), c.correlated);
    EXPECT_FALSE(alert->detection.has_value());
    EXPECT_EQ(alert->filament_change, c.filament_change);
  }
}

TEST(NormalizeTest, StubPrintOfAFailureAlertIsNoPrint) {
  auto alert = read_text(
      R"({"event":{"type":"PrintFailure","is_warning":true,"print_paused":false},
          "printer":{"id":7,"name":"p"},"print":{"id":0,"filename":""},"img_url":""})");
  ASSERT_TRUE(alert.has_value()) << alert.error().message();
  EXPECT_EQ(codec::compact(alert->body.payload), R"({"is_warning":true,"print_paused":false})");
  EXPECT_FALSE(alert->correlation.has_value());
  EXPECT_EQ(alert->detection, (Detection{7, true, false}));
}

TEST(NormalizeTest, JsonIsReadWhateverTheContentType) {
  EXPECT_TRUE(read_text(kFailureAlert, "text/plain").has_value());
  EXPECT_TRUE(reason_of(read_text("{]", "text/plain"))
                  .starts_with("the body arrived as text/plain and is not JSON: "));
  EXPECT_TRUE(reason_of(read_text("nope"))
                  .starts_with("the body arrived as no content type and is not JSON: "));
  EXPECT_TRUE(reason_of(read_text("{} x")).ends_with(" at line 1 column 4"));
}

TEST(NormalizeTest, RefusesBodiesItCannotRead) {
  const std::string_view kNoShape = "the body carries no string at /event/type naming its shape";
  constexpr std::string_view kPrinter = R"("printer":{"id":7,"name":"p"})";
  const auto alert = [&](std::string_view rest) {
    return fmt::format(R"({{"event":{{"type":"PrintFailure","is_warning":false,)"
                       R"("print_paused":false}},{},{}}})",
                       kPrinter, rest);
  };
  const auto notification = [&](std::string_view print) {
    return fmt::format(R"({{"event":{{"type":"PrintDone"}},{},"print":{}}})", kPrinter, print);
  };
  struct Case {
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"[1]", std::string(kNoShape)},
      {R"("PrintFailure")", std::string(kNoShape)},
      {R"({"event":"PrintFailure"})", std::string(kNoShape)},
      {R"({"event":{"type":7}})", std::string(kNoShape)},
      {alert(R"("print":{"id":1,"filename":"a"},"img_url":null)"),
       "the body is not a failure alert: invalid type: null, expected a string"},
      {alert(R"("img_url":"http://o/1.jpg")"),
       "the body is not a failure alert: missing field `print`"},
      // Absent members are reported after every present one was read.
      {R"({"event":{"type":"PrintFailure"},"img_url":3})",
       "the body is not a failure alert: missing field `is_warning`"},
      {R"({"event":{"type":"PrintFailure","is_warning":false,"print_paused":false}})",
       "the body is not a failure alert: missing field `printer`"},
      {R"({"event":{"type":"printfailure"},"printer":{"id":7,"name":"p"}})",
       "the body is not a printer notification: unknown variant `printfailure`, expected one of "
       "`PrintStarted`, `PrintDone`, `PrintCancelled`, `PrintPaused`, `PrintResumed`, "
       "`FilamentChange`, `HeaterCooledDown`, `HeaterTargetReached`"},
      {R"({"event":{"type":"PrintDone","is_warning":null},"printer":{"id":7,"name":"p"}})",
       "the body is not a printer notification: invalid type: null, expected a boolean"},
      {notification(R"({"id":5.0,"filename":"a"})"),
       "the body is not a printer notification: invalid type: floating point `5.0`, expected i64"},
      {notification(R"({"id":9223372036854775808,"filename":"a"})"),
       "the body is not a printer notification: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {notification(R"("a.gcode")"),
       R"(the body is not a printer notification: invalid type: string "a.gcode", expected struct ObicoPrintInfo)"},
      {notification(R"([1])"),
       "the body is not a printer notification: invalid length 1, expected struct ObicoPrintInfo "
       "with 4 elements"},
      {notification(R"([1,"a",null,null,5])"),
       "the body is not a printer notification: invalid length 5, expected fewer elements in "
       "array"},
      {R"({"event":{"type":"PrintDone"},"printer":[7]})",
       "the body is not a printer notification: invalid length 1, expected struct "
       "ObicoPrinterInfo with 2 elements"},
      {notification(R"({"id":1,"filename":"a","started_at":"1740830400"})"),
       "the body is not a printer notification: invalid value: string \"1740830400\", expected "
       "a Unix timestamp number or an empty string"},
      {notification(R"({"id":1,"filename":"a","started_at":true})"),
       "the body is not a printer notification: data did not match any variant of untagged enum "
       "ObicoTimestampWire"},
      {notification(R"({"id":1,"filename":"a","started_at":-1})"),
       "`print.started_at` is -1, which names no instant this system can hold"},
      {notification(R"({"id":1,"filename":"a","started_at":1,"ended_at":-0.5})"),
       "`print.ended_at` is -0.5, which names no instant this system can hold"},
      {notification(R"({"id":1,"filename":"a","ended_at":1e300})"),
       "`print.ended_at` is 1" + std::string(300, '0') +
           ", which names no instant this system can hold"},
      {notification(R"({"id":1,"filename":"a","ended_at":-1.25e-7})"),
       "`print.ended_at` is -0.000000125, which names no instant this system can hold"},
      {notification(R"({"id":1,"filename":"a","ended_at":253402300800})"),
       "`print.ended_at` is 253402300800, which names no instant this system can hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = read_text(c.body);
    EXPECT_EQ(reason_of(result), c.reason);
    if (!result) {
      // The refusal keeps the post, so the caller can record it.
      EXPECT_EQ(std::get<VisionError::Unreadable>(result.error().cause).body,
                RawBytes(bytes(c.body)));
    }
  }
}

TEST(NormalizeTest, InstantsRoundToTheNearestNanosecond) {
  struct Case {
    codec::Value seconds;
    std::string_view instant;
  };
  const Case cases[] = {
      {1.5, "1970-01-01T00:00:01.500Z"},
      {0.0, "1970-01-01T00:00:00Z"},
      {-0.0, "1970-01-01T00:00:00Z"},
      {1740830400.123456789, "2025-03-01T12:00:00.123456717Z"},  // the double nearest to it
      {0x1p-10, "1970-01-01T00:00:00.000976562Z"},    // 976562.5 ns: a tie, to even
      {0x3p-10, "1970-01-01T00:00:00.002929688Z"},    // 2929687.5 ns: a tie, to even
      {0.9999999999, "1970-01-01T00:00:01Z"},  // rounds into the next second
      {std::uint64_t{253402300799}, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    auto instant = instant_of(ObicoTimestamp{c.seconds}, "started_at", {});
    ASSERT_TRUE(instant.has_value()) << c.instant;
    ASSERT_TRUE(instant->has_value()) << c.instant;
    EXPECT_EQ((*instant)->to_string(), c.instant);
  }
  auto none = instant_of(std::nullopt, "started_at", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace halvora::obico
