/*
 * Turns printer operations into OctoPrint HTTP requests and their answers into typed results. JSON
 * traffic goes through request(), where from_transport() maps a failure to get an answer and
 * ruled() sorts an answer by its status. read_document() then decodes a body and the payload types
 * judge its content, so a reply can be refused at each of these stages. Errors travel back as
 * values, and an operation ends at its first one, apart from the 409 that snapshot() looks into.
 * extruded_to() also streams a download into a tracker instead of holding the body.
 */
#include "halvora-octoprint/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "codec/json.h"
#include "codec/refusal.h"
#include "codec/source.h"
#include "codec/utf8.h"
#include "halvora-types/log.h"
#include "halvora-octoprint/convert.h"
#include "halvora-octoprint/files.h"
#include "halvora-octoprint/gcode.h"
#include "halvora-octoprint/http.h"
#include "halvora-octoprint/wire.h"

namespace halvora::octoprint {
namespace {

using http::Method;

constexpr std::size_t kAnswerCut = 512;  // characters of an answer kept in an error
// What OctoPrint answers a write made with a key it does not know: it treats
// the request as anonymous and refuses it before any permission check.
constexpr std::string_view kCsrfRefusal = "CSRF validation failed";

// The result names no value type, so the same call can be returned from functions with different
// PrinterResult types.
std::unexpected<PrinterError> fail(auto cause) { return std::unexpected(PrinterError{cause}); }

PrinterError from_transport(http::TransportFailure failure) {
  if (failure.kind == http::TransportFailure::Kind::kUnreachable) {
    return PrinterError{PrinterError::Unreachable{std::move(failure.message)}};
  }
  // Bytes that came but made no sense as HTTP land here, so this error does not mean the printer
  // was out of reach.
  return PrinterError{PrinterError::Unreadable{std::move(failure.message)}};
}

// The first kAnswerCut characters, and "…" when there were more.
std::string cut(std::string text) {
  // i is a byte offset that moves one code point at a time, so the cut cannot split a UTF-8
  // sequence. For 600 letters "x" the loop ends at i = 512, and the ellipsis follows.
  std::size_t i = 0;
  for (std::size_t count = 0; count < kAnswerCut; ++count) {
    if (i >= text.size()) return text;
    codec::next_code_point(text, i);
  }
  // A text of exactly kAnswerCut characters ends here: nothing was dropped, so it gets no
  // ellipsis.
  if (i >= text.size()) return text;
  text.resize(i);
  return text + "\u2026";
}

// OctoPrint words its refusals as {"error": "..."}; the description is the
// answer, any other body is taken as it stands.
std::string answer_of(const http::Response& response) {
  std::string text = response.text();
  // A body that is no JSON object, or whose "error" is not a string, falls through to the plain
  // text below.
  if (auto document = codec::parse(text); document && document->is_object()) {
    if (const codec::Value* error = document->find("error"); error && error->is_string()) {
      return error->as_string();
    }
  }
  return text;
}

// The body of a 2xx answer, or the refusal its status stands for.
PrinterResult<std::string> ruled(http::Response response) {
  // Redirects are no success here: a 302 runs on to Refused and keeps its status.
  if (response.status >= 200 && response.status <= 299) return std::move(response.body);
  std::string answer = answer_of(response);
  // The status alone does not settle it, since a 400 also answers an unknown command. The exact
  // wording marks the key as the cause.
  const bool csrf = response.status == 400 && answer == kCsrfRefusal;
  answer = cut(std::move(answer));
  if (response.status == 401 || response.status == 403 || csrf) {
    return fail(PrinterError::CredentialsRefused{std::move(answer)});
  }
  // This needs a cause of its own, because snapshot() recognises a printer that is not operational
  // by it.
  if (response.status == 409) return fail(PrinterError::InvalidState{std::move(answer)});
  return fail(PrinterError::Refused{response.status, std::move(answer)});
}

// T follows from the reader passed in, such as JobPayload::read. The path serves the error text
// alone, so that a message names the request whose body did not fit.
template <class T>
PrinterResult<T> read_document(std::string_view path, const std::string& body,
                               codec::Read<T> (*reader)(codec::Source&)) {
  auto document = codec::from_text(body, reader);
  if (!document) {
    return fail(PrinterError::Unreadable{fmt::format(
        "{} answered something this port could not read: {}", path, document.error().text())});
  }
  return std::move(*document);
}

// Feeds a download into the extrusion tracker.
class Reader final : public http::Sink {
 public:
  // Keeps a reference, so the tracker has to outlive the download. The amounts stay in the
  // tracker, where extruded_to() collects them afterwards.
  explicit Reader(ExtrudedTo& tracker) : tracker_(tracker) {}
  bool take(std::string_view piece) override { return tracker_.take(piece); }
  void end() override { tracker_.end(); }

 private:
  ExtrudedTo& tracker_;
};

// The answer of a request whose status was not a success, unless the request
// went through.
PrinterResult<void> done(PrinterResult<std::string> answer) {
  // The body of a success is dropped, so a 204 without content and a 200 with some count alike.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

codec::Value command(std::string_view name) { return codec::Value::object({{"command", name}}); }

}  // namespace

std::string local_file_path(const FileName& file) {
  std::string path = "/api/files/local/";
  for (const char c : file.text()) {
    // Explicit ASCII ranges do not change with the locale. A "/" is outside them and would become
    // %2F, which keeps the name a single path segment.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      path.push_back(c);
    } else {
      // Without the cast, a byte above 0x7F is negative where char is signed and would not format
      // as two hex digits. 0xC3 gives %C3.
      fmt::format_to(std::back_inserter(path), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return path;
}

namespace {

// One request over the settings' endpoint, its path behind the prefix.
PrinterResult<std::string> request(const OctoPrintConfig& config, Method method,
                                   std::string_view path,
                                   const std::optional<codec::Value>& body = std::nullopt) {
  // Stays unset for a request without a body, which keeps that distinct from sending an empty
  // text.
  std::optional<std::string> text;
  if (body) text = codec::compact(*body);
  // The prefix goes in front of the whole path: "/op" and "/api/job" make "/op/api/job".
  auto response = http::send(config.endpoint, config.api_key, method,
                             config.endpoint.path_prefix + std::string(path), text, config.timeout);
  if (!response) return std::unexpected(from_transport(std::move(response.error())));
  return ruled(std::move(*response));
}

PrinterResult<FilePayload> file_document(const OctoPrintConfig& config, std::string_view path) {
  auto body = request(config, Method::kGet, path);
  if (!body) return std::unexpected(std::move(body.error()));
  return read_document(path, *body, FilePayload::read);
}

PrinterResult<JobPayload> job_document(const OctoPrintConfig& config) {
  constexpr std::string_view kPath = "/api/job";
  auto body = request(config, Method::kGet, kPath);
  if (!body) return std::unexpected(std::move(body.error()));
  return read_document(kPath, *body, JobPayload::read);
}

}  // namespace

PrinterResult<PrinterSnapshot> OctoPrintPrinter::snapshot() {
  constexpr std::string_view kPath = "/api/printer?history=false";
  auto body = request(config_, Method::kGet, kPath);
  // This test has to come before the general error return below, or an offline printer would be
  // reported as a failed request.
  if (!body && std::holds_alternative<PrinterError::InvalidState>(body.error().cause)) {
    // OctoPrint answers 409 while the printer is offline or in error; the job
    // document, always answered, says which.
    auto job = job_document(config_);
    if (!job) return std::unexpected(std::move(job.error()));
    // A job document without a state is passed on as an empty string, and job_state_of() decides
    // what that means. The heaters stay unset.
    return PrinterSnapshot{.connection = job_state_of(job->state.value_or(std::string())),
                           .observed_at = Timestamp::now()};
  }
  if (!body) return std::unexpected(std::move(body.error()));
  auto document = read_document(kPath, *body, PrinterPayload::read);
  if (!document) return std::unexpected(std::move(document.error()));
  // The clock is read after the answer has been decoded, so the time lies after the request and
  // not at its start.
  return std::move(*document).snapshot(Timestamp::now());
}

PrinterResult<JobSnapshot> OctoPrintPrinter::job() {
  auto document = job_document(config_);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::move(*document).snapshot();
}

PrinterResult<void> OctoPrintPrinter::start(FileName file) {
  // Selecting with print false leaves the start to the second request, which names no file and
  // acts on the selection. A refused selection returns before that request. A refused start does
  // not undo the selection.
  auto selected = request(config_, Method::kPost, local_file_path(file),
                          codec::Value::object({{"command", "select"}, {"print", false}}));
  if (!selected) return std::unexpected(std::move(selected.error()));
  return done(request(config_, Method::kPost, "/api/job", command("start")));
}

PrinterResult<void> OctoPrintPrinter::pause() {
  // The command is "pause" in both directions and the action tells them apart. Without an action
  // OctoPrint toggles, so a repeated pause would resume the print.
  return done(request(config_, Method::kPost, "/api/job",
                      codec::Value::object({{"action", "pause"}, {"command", "pause"}})));
}

PrinterResult<void> OctoPrintPrinter::resume() {
  return done(request(config_, Method::kPost, "/api/job",
                      codec::Value::object({{"action", "resume"}, {"command", "pause"}})));
}

PrinterResult<void> OctoPrintPrinter::cancel() {
  return done(request(config_, Method::kPost, "/api/job", command("cancel")));
}

PrinterResult<void> OctoPrintPrinter::set_feedrate_factor(double factor) {
  // The port's factor is a fraction and OctoPrint gets a whole percentage: 0.5 is sent as 50.
  return done(request(
      config_, Method::kPost, "/api/printer/printhead",
      codec::Value::object({{"command", "feedrate"}, {"factor", convert::whole(factor * 100)}})));
}

PrinterResult<void> OctoPrintPrinter::set_flowrate_factor(double factor) {
  return done(request(
      config_, Method::kPost, "/api/printer/tool",
      codec::Value::object({{"command", "flowrate"}, {"factor", convert::whole(factor * 100)}})));
}

PrinterResult<void> OctoPrintPrinter::set_tool_target_c(std::int64_t tool, double target_c) {
  // Holds one entry, keyed "tool0", "tool1" and so on, so the request mentions no other heater.
  codec::Value::Object targets;
  targets.emplace(fmt::format("tool{}", tool), codec::Value(target_c));
  return done(request(config_, Method::kPost, "/api/printer/tool",
                      codec::Value::object({{"command", "target"}, {"targets", targets}})));
}

PrinterResult<void> OctoPrintPrinter::set_bed_target_c(double target_c) {
  return done(request(config_, Method::kPost, "/api/printer/bed",
                      codec::Value::object({{"command", "target"}, {"target", target_c}})));
}

PrinterResult<void> OctoPrintPrinter::set_fan_percent(double percent) {
  // Decided from the settings before anything is sent.
  if (config_.fan == FanMode::kAbsent) return fail(PrinterError::Unsupported{Adjustable::fan()});
  // Scales percent to the 0 to 255 range of M106 and clamps after rounding: 50 gives 127.5 and is
  // sent as 128.
  const std::int64_t pwm = std::clamp<std::int64_t>(convert::whole(percent / 100 * 255), 0, 255);
  // OctoPrint fills the %(fan_pwm)s placeholder from the parameters, so the command text itself
  // stays constant.
  return done(
      request(config_, Method::kPost, "/api/printer/command",
              codec::Value::object({{"command", "M106 S%(fan_pwm)s"},
                                    {"parameters", codec::Value::object({{"fan_pwm", pwm}})}})));
}

PrinterResult<FileFacts> OctoPrintPrinter::file_facts(FileName file) {
  const std::string path = local_file_path(file);
  auto document = file_document(config_, path);
  if (!document) return std::unexpected(std::move(document.error()));
  // The document has the right shape by now; facts() can still refuse what it says, for example
  // when the name belongs to a folder.
  auto facts = std::move(*document).facts();
  if (!facts)
    return fail(PrinterError::Unreadable{fmt::format("{} answered {}", path, facts.error())});
  return std::move(*facts);
}

PrinterResult<std::vector<FileFacts>> OctoPrintPrinter::printed_files() {
  constexpr std::string_view kPath = "/api/files?recursive=true";
  auto body = request(config_, Method::kGet, kPath);
  if (!body) return std::unexpected(std::move(body.error()));
  auto listing = read_document(kPath, *body, ListingPayload::read);
  if (!listing) return std::unexpected(std::move(listing.error()));
  // A single bad entry, such as a negative size, can fail the whole listing instead of being left
  // out.
  auto printed = std::move(*listing).printed();
  if (!printed) {
    return fail(PrinterError::Unreadable{fmt::format("{} answered {}", kPath, printed.error())});
  }
  return std::move(*printed);
}

PrinterResult<std::vector<ToolFilament>> OctoPrintPrinter::extruded_to(
    FileName file, std::uint64_t position_bytes) {
  const std::string path = local_file_path(file);
  auto document = file_document(config_, path);
  if (!document) return std::unexpected(std::move(document.error()));
  // Taken out first, because facts() consumes the document on the next line. The facts themselves
  // are not used: the call makes a folder or a bad entry fail before its link is looked at.
  std::optional<DownloadLink> link = document->download;
  if (auto facts = std::move(*document).facts(); !facts) {
    return fail(PrinterError::Unreadable{fmt::format("{} answered {}", path, facts.error())});
  }
  if (!link) {
    return fail(PrinterError::Unreadable{
        fmt::format("{} answered no download link for {}", path, file.text())});
  }
  if (!link->local) {
    return fail(PrinterError::Unreadable{fmt::format("{} is no download link this port can follow",
                                                     codec::quote_literal(log::shown_url(link->text)))});
  }
  ExtrudedTo tracker(position_bytes);
  Reader reader(tracker);
  // The link goes out as it stands, without the path_prefix that request() adds, and to the
  // configured endpoint.
  auto outcome =
      http::stream(config_.endpoint, config_.api_key, link->text, config_.timeout, reader);
  if (!outcome) return std::unexpected(from_transport(std::move(outcome.error())));
  // A Response in the outcome still has to pass ruled(), so a 404 for the download reads like a
  // 404 for any other request.
  if (auto* response = std::get_if<http::Response>(&*outcome)) {
    if (auto refused = ruled(std::move(*response)); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
  }
  // Reached after the failure returns above, so amounts from a download that failed are not handed
  // out.
  return tracker.fed();
}

}  // namespace halvora::octoprint
