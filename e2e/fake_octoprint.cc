// A stand-in for an OctoPrint server and the printer behind it, for the
// black-box tests and the demo.
//
//   fake_octoprint --api-key KEY [--log FILE] [--tools N] [--printing FILE]
//                  [--pausing-s S] [--resuming-s S] [--cancelling-s S]
//
// It serves the REST routes the printer adapter uses over a virtual printer
// (a job that starts, pauses, resumes and cancels; files with analyses;
// heaters; feed-rate and flow-rate factors; a fan), checks `X-Api-Key`, and
// logs each request. As a real printer finishes its buffered moves and runs
// its pause or cancel script first, a pause is `Pausing`, a resume
// `Resuming` and a cancel `Cancelling` for the seconds set (half a second
// each unless told), and a command other than cancel is refused meanwhile.
// Tests steer it through the routes under "/_fake/":
//   POST /_fake/fail        {"status"|"hang_up"|"delay_ms", "count", "method", "path"}
//   POST /_fake/clear       drop the failures still ordered
//   POST /_fake/connection  {"closed": bool} or {"error": text or null}
//   POST /_fake/files       {"name", "filament": {"tool0": {"length", "volume"}} or null,
//                            "estimated_print_time"}
//   POST /_fake/job         {"file", "state": "Printing"|"Starting"|"Paused"|"Operational",
//                            "starting_s", "completion"}: a job `Starting` (as OctoPrint's is
//                            while it readies the printer) prints after `starting_s`, when given
//   POST /_fake/progress    {"completion"} or {"filepos"}
//   POST /_fake/finish      {"success": bool}
//   POST /_fake/temperature {"heater", "actual", "target"}
//   POST /_fake/transitions {"pausing_s", "resuming_s", "cancelling_s"}: any of them
//   GET  /_fake/state       the whole virtual printer
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "e2e/http_peer.h"

namespace halvora::e2e {
namespace {

using codec::Value;

// Wall-clock time in seconds since the epoch, fractions kept. One clock serves for file dates,
// print dates, job start and the deadlines of passing states, so these can be compared and
// subtracted directly.
double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What one tool feeds over a whole file, as an analysis reports it.
struct Filament {
  double length_mm = 0;
  double volume_cm3 = 0;
};

// How and when the latest print of a file ended. `end_job` replaces it each time, so only the
// newest outcome is kept.
struct LastPrint {
  double date = 0;
  bool success = false;
};

// A file as the server knows it. Its `gcode` is generated when the file is added and not changed
// afterwards, so the size reported, the bytes downloaded and the positions derived from completion
// agree.
struct VirtualFile {
  std::string name;
  std::string gcode;
  // Absent while OctoPrint has not analysed the file yet.
  std::optional<std::map<std::string, Filament>> filament;
  // Kept even for a file not analysed: `file_entry` then leaves it out, while `job_document`
  // reports it all the same.
  double estimated_print_time_s = 0;
  double date = 0;
  std::int64_t successes = 0;
  std::int64_t failures = 0;
  std::optional<LastPrint> last{};
};

// How long each passing state lasts, in seconds.
struct Transitions {
  double pausing_s = 0.5;
  double resuming_s = 0.5;
  double cancelling_s = 0.5;
};

struct Heater {
  double actual = 21.5;
  double target = 0;
};

// G-code that feeds each tool its analysed length, in a hundred moves.
std::string gcode_for(const std::map<std::string, Filament>& filament) {
  // M82 makes the E values absolute, so each move states the total fed so far and not its own
  // share.
  std::string text = "; made by fake_octoprint\nG21\nG90\nM82\n";
  for (const auto& [tool, fed] : filament) {
    // Dropping the four letters of "tool" turns `tool1` into `T1`. G92 E0 restarts the running
    // total, so that each tool counts its feed from zero.
    text += fmt::format("T{}\nG92 E0\n", tool.substr(4));
    for (int step = 1; step <= 100; ++step) {
      // With 2500.5 mm to feed, step 1 writes E25.00500 and step 100 writes E2500.50000, so the
      // last move lands exactly on the analysed length. X and Y merely vary, within 0 to 49 and 0
      // to 6.
      text += fmt::format("G1 X{} Y{} E{:.5f}\n", step % 50, step % 7, fed.length_mm * step / 100);
    }
  }
  text += "M104 S0\nM140 S0\n";
  return text;
}

// The whole virtual printer behind one mutex. `serve`, `control` and `start_printing` take the
// lock and the private methods count on it being held; `std::mutex` is not recursive, so a private
// method that locked again would break this. No thread moves the state along: `serve` and
// `control` call `settle` first, which catches up with the clock. Completion does not advance with
// time, so a job runs until it is cancelled or an order finishes it.
class Printer {
 public:
  Printer(std::string api_key, int tools, Transitions transitions)
      : api_key_(std::move(api_key)), transitions_(transitions) {
    // Heaters are created only here, named `tool0` up to `tool` N-1, with `bed` added after them.
    // Other methods look names up in this map to tell a real heater from an unknown one.
    for (int n = 0; n < tools; ++n) heaters_.emplace(fmt::format("tool{}", n), Heater{});
    heaters_.emplace("bed", Heater{});
    // Two files exist from the start, so a job can be begun without adding one. The second has a
    // space in its name, which makes clients and the links of `file_entry` go through
    // percent-encoding.
    add_file("benchy.gcode", std::map<std::string, Filament>{{"tool0", {2500.5, 6.01}}}, 3600);
    add_file("calibration cube.gcode", std::map<std::string, Filament>{{"tool0", {400, 0.96}}},
             900);
  }

  // Adds a file, or replaces the one of that name, which also drops its print counts. It takes no
  // lock, because `new_file` calls it with the mutex already held and the constructor before any
  // other thread can see the object. Without an analysis the G-code still feeds 100 mm on `tool0`,
  // while `filament` stays absent.
  void add_file(std::string name, std::optional<std::map<std::string, Filament>> filament,
                double estimate) {
    // The initialisers run in the order written: `.gcode` reads `filament` before `.filament`
    // moves it away. `.name` is a copy, because `name` itself is moved into the map key below.
    VirtualFile file{
        .name = name,
        .gcode =
            gcode_for(filament.value_or(std::map<std::string, Filament>{{"tool0", {100, 0.24}}})),
        .filament = std::move(filament),
        .estimated_print_time_s = estimate,
        .date = std::floor(now_s())};
    files_.insert_or_assign(std::move(name), std::move(file));
  }

  // Puts a file straight into `Printing`, with no `Starting` before it. Returns false and changes
  // nothing when there is no such file.
  bool start_printing(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!files_.contains(name)) return false;
    selected_ = name;
    begin_job();
    return true;
  }

  // Answers the REST routes. The lock is held for the whole request, so a document is one
  // consistent snapshot and a command cannot interleave with another. A known path asked for with
  // a method not listed here falls through to the 404 at the end.
  PeerResponse serve(const PeerRequest& request) {
    std::lock_guard lock(mutex_);
    // Must come before any answer is built: a pause whose time ran out since the last request
    // would otherwise still read as `Pausing`, and a resume would be refused.
    settle();
    const std::string* key = request.header("x-api-key");
    if (!key || *key != api_key_) {
      // OctoPrint takes an unknown key as no key: reads are forbidden, and a
      // write fails its CSRF check before any permission is looked at.
      if (request.method == "GET") {
        return error_answer(403, "You don't have the permission to access the requested resource.");
      }
      return error_answer(400, "CSRF validation failed");
    }
    const std::string& path = request.path;
    if (path == "/api/printer" && request.method == "GET") return printer_document();
    if (path == "/api/job" && request.method == "GET") return json_answer(200, job_document());
    if (path == "/api/job" && request.method == "POST") return job_command(request);
    if (path == "/api/files" && request.method == "GET") return listing(request);
    if (path.starts_with("/api/files/local/")) {
      // 17 is the length of "/api/files/local/". The rest is decoded because `files_` is keyed by
      // plain names: "calibration%20cube.gcode" has to find "calibration cube.gcode".
      const std::string name = percent_decoded(path.substr(17));
      if (request.method == "GET") return file_document(request, name);
      if (request.method == "POST") return file_command(request, name);
    }
    if (path.starts_with("/downloads/files/local/") && request.method == "GET") {
      // 23 is the length of "/downloads/files/local/"; the name is decoded as above.
      const auto file = files_.find(percent_decoded(path.substr(23)));
      if (file == files_.end()) return error_answer(404, "File not found");
      return PeerResponse{
          .status = 200, .content_type = "application/octet-stream", .body = file->second.gcode};
    }
    if (path == "/api/printer/printhead" && request.method == "POST") return printhead(request);
    if (path == "/api/printer/tool" && request.method == "POST") return tool(request);
    if (path == "/api/printer/bed" && request.method == "POST") return bed(request);
    if (path == "/api/printer/command" && request.method == "POST") return command(request);
    return error_answer(404, "The requested URL was not found on the server.");
  }

  // Carries out the tests' orders under the same lock as `serve`, and asks for no API key.
  // `/_fake/state` is matched first because it is the one route here without a body; anything else
  // needs a JSON object, or gets 400 before its path is looked at.
  PeerResponse control(const PeerRequest& request) {
    std::lock_guard lock(mutex_);
    settle();
    if (request.path == "/_fake/state" && request.method == "GET") return json_answer(200, state());
    auto order = request.json();
    if (!order || !order->is_object()) return error_answer(400, "the body is no JSON object");
    if (request.path == "/_fake/connection") return connection(*order);
    if (request.path == "/_fake/files") return new_file(*order);
    if (request.path == "/_fake/job") return set_job(*order);
    if (request.path == "/_fake/progress") return progress(*order);
    if (request.path == "/_fake/finish") {
      // Only an explicit `false` makes the print a failure. An absent `success`, or one that is no
      // boolean, finishes it as a success.
      const Value* success = order->find("success");
      // `end_job` needs a selected file, and a running job implies one. A job in `Cancelling` does
      // not count as running, so it cannot be finished from here.
      if (!running()) return error_answer(409, "no job is running");
      end_job(!success || !success->is_bool() || success->as_bool());
      return no_content();
    }
    if (request.path == "/_fake/temperature") return set_temperature(*order);
    if (request.path == "/_fake/transitions") return set_transitions(*order);
    return error_answer(404, "no such control route");
  }

 private:
  bool printing() const { return state_ == "Printing"; }
  bool paused() const { return state_ == "Paused"; }
  // A job under way, passing states included; cancelling it ends it.
  bool running() const {
    // `Cancelling` is left out, so a second cancel is refused. Callers that must also keep out of
    // a job being cancelled, such as `start` and `select`, test for that state themselves.
    return printing() || paused() || state_ == "Starting" || state_ == "Pausing" ||
           state_ == "Resuming";
  }

  // Enters the passing state `through` on the way to `to`, which it reaches
  // after `seconds`.
  void pass(std::string through, std::string to, double seconds) {
    state_ = std::move(through);
    settle_to_ = std::move(to);
    settles_at_ = now_s() + seconds;
    // Lets a transition of zero seconds complete within the same request: with `pausing_s` at 0, a
    // pause leaves the state at `Paused` before the answer is sent, and `Pausing` is never seen.
    settle();
  }

  // Reaches the state a passing one was on its way to, once its time is up.
  void settle() {
    // No deadline means that no transition is pending. A `Starting` job ordered without
    // `starting_s` is in that position and stays as it is.
    if (!settles_at_ || now_s() < *settles_at_) return;
    settles_at_.reset();
    // A cancel goes through `end_job`, so that it counts as a failed print. The end is dated when
    // a request first notices that the time is up, not at the deadline itself.
    if (state_ == "Cancelling") {
      end_job(false);
      return;
    }
    state_ = settle_to_;
  }
  // Whether the connection can take commands. This is separate from `state_`, which keeps its
  // value while the connection is closed or in error, and whose transitions still run out
  // meanwhile.
  bool operational() const { return !closed_ && !error_; }

  // The file's length in bytes, or 0 for an unknown name.
  std::int64_t size_of(const std::string& name) const {
    const auto file = files_.find(name);
    return file == files_.end() ? 0 : static_cast<std::int64_t>(file->second.gcode.size());
  }

  // Starts the selected file from the beginning; callers select it first. A pending deadline is
  // not touched: only `set_job` can get here from a passing state, and it clears the deadline
  // itself.
  void begin_job() {
    state_ = "Printing";
    completion_ = 0;
    filepos_ = 0;
    started_at_ = now_s();
  }

  // Ends the job and records its outcome with the file. It needs `selected_` to name a file in
  // `files_`, as `at` throws otherwise; files are never erased, so a selection stays valid. A
  // failed print keeps the completion and position it had reached, a successful one goes to 100
  // and the full size.
  void end_job(bool success) {
    auto& file = files_.at(*selected_);
    (success ? file.successes : file.failures) += 1;
    file.last = LastPrint{.date = now_s(), .success = success};
    if (success) {
      completion_ = 100;
      filepos_ = size_of(*selected_);
    }
    state_ = "Operational";
    // A job finished while `Pausing` still has a deadline. Left in place, it would later turn
    // `Operational` into `Paused`.
    settles_at_.reset();
  }

  PeerResponse not_operational() const { return error_answer(409, "Printer is not operational"); }

  static Value heater_value(const Heater& heater) {
    return Value::object({{"actual", heater.actual}, {"target", heater.target}, {"offset", 0}});
  }

  // Only a closed connection is refused here. In error the document is still served, with
  // temperatures, so a client can read the error flags.
  PeerResponse printer_document() const {
    if (closed_) return not_operational();
    Value::Object temperature;
    for (const auto& [name, heater] : heaters_)
      temperature.insert_or_assign(name, heater_value(heater));
    // An error switches off every flag derived from `state_`, but leaves `state_` alone, so once
    // the error is cleared the job shows again where it was.
    const bool error = error_.has_value();
    Value flags = Value::object({
        {"operational", !error},
        // OctoPrint counts a job starting as printing already.
        {"printing", (printing() || state_ == "Starting") && !error},
        {"paused", paused() && !error},
        {"pausing", state_ == "Pausing" && !error},
        {"cancelling", state_ == "Cancelling" && !error},
        {"resuming", state_ == "Resuming" && !error},
        {"finishing", false},
        {"ready", state_ == "Operational" && !error},
        {"error", error},
        {"closedOrError", error},
        {"sdReady", false},
    });
    return json_answer(200,
                       Value::object({{"state", Value::object({{"text", error ? "Error" : state_},
                                                               {"flags", std::move(flags)}})},
                                      {"temperature", std::move(temperature)},
                                      {"sd", Value::object({{"ready", false}})}}));
  }

  // One object for each tool, with its length and volume: the same shape in the job document, in a
  // file's analysis and in the body of `/_fake/files`.
  Value filament_value(const std::map<std::string, Filament>& filament) const {
    Value::Object tools;
    for (const auto& [tool, fed] : filament) {
      tools.insert_or_assign(
          tool, Value::object({{"length", fed.length_mm}, {"volume", fed.volume_cm3}}));
    }
    return Value(std::move(tools));
  }

  // The state as clients see it. A closed connection hides an error, and either of them hides the
  // state of the job.
  std::string job_state_text() const {
    if (closed_) return "Offline";
    if (error_) return "Error";
    return state_;
  }

  // The current job, with every field null when no file is selected or the connection is closed.
  // Unlike `printer_document` it answers in either case, and tells the connection's condition
  // through `state` and `error`.
  Value job_document() const {
    Value job = Value::object({{"file", Value::object({{"name", nullptr},
                                                       {"path", nullptr},
                                                       {"origin", nullptr},
                                                       {"size", nullptr},
                                                       {"date", nullptr}})},
                               {"estimatedPrintTime", nullptr},
                               {"filament", nullptr},
                               {"user", nullptr}});
    Value progress = Value::object({{"completion", nullptr},
                                    {"filepos", nullptr},
                                    {"printTime", nullptr},
                                    {"printTimeLeft", nullptr}});
    if (selected_ && !closed_) {
      const VirtualFile& file = files_.at(*selected_);
      job =
          Value::object({{"file", Value::object({{"name", file.name},
                                                 {"path", file.name},
                                                 {"display", file.name},
                                                 {"origin", "local"},
                                                 {"size", size_of(file.name)},
                                                 {"date", static_cast<std::int64_t>(file.date)}})},
                         {"estimatedPrintTime", file.estimated_print_time_s},
                         {"filament", file.filament ? filament_value(*file.filament) : Value()},
                         {"user", "_api"}});
      // Progress shows while a job is under way, and after it as long as some completion is left.
      // A file just selected, or a job cancelled at 0, therefore has null progress, while a
      // finished one keeps its 100.
      if (running() || state_ == "Cancelling" || completion_ > 0) {
        // Wall time since the job began, with the time spent paused counted in.
        const auto elapsed = static_cast<std::int64_t>(now_s() - started_at_);
        // What is left of the estimate, whatever time has passed: 3600 s at a completion of 25
        // leaves 2700 s.
        const double left = file.estimated_print_time_s * (1 - completion_ / 100);
        progress = Value::object({{"completion", completion_},
                                  {"filepos", filepos_},
                                  {"printTime", elapsed},
                                  {"printTimeLeft", static_cast<std::int64_t>(left)},
                                  {"printTimeLeftOrigin", "estimate"}});
      }
    }
    Value::Object document{
        {"job", std::move(job)}, {"progress", std::move(progress)}, {"state", job_state_text()}};
    if (error_) document.insert_or_assign("error", *error_);
    return Value(std::move(document));
  }

  // Start, cancel, pause and restart. `command_of` has already refused a malformed body and a
  // printer that is not connected, so what remains is whether the job's state allows the command.
  PeerResponse job_command(const PeerRequest& request) {
    auto command = command_of(request);
    if (!command) return command.error();
    const std::string& name = command->name;
    const Value* body = &command->body;
    if (name == "start") {
      // The selection outlives a job, so `start` after a finished or cancelled print runs the same
      // file again.
      if (running() || state_ == "Cancelling") {
        return error_answer(409, "Printer is already printing");
      }
      if (!selected_) return error_answer(409, "No file selected");
      begin_job();
      return no_content();
    }
    if (name == "cancel") {
      // Cancel is accepted in the passing states too. The new `pass` overwrites the earlier
      // deadline, so a cancel during `Pausing` does not end up in `Paused`.
      if (!running()) return error_answer(409, "Printer is neither printing nor paused");
      pass("Cancelling", "Operational", transitions_.cancelling_s);
      return no_content();
    }
    if (name == "pause") {
      const Value* action = body->find("action");
      // A pause without an `action` toggles, so sending it twice, once the first has settled,
      // pauses and then resumes.
      const std::string wanted =
          action && action->is_string() ? std::string(action->as_string()) : std::string("toggle");
      // Refuses the passing states as well: while `Pausing`, neither a second pause nor a resume
      // is taken.
      if (!printing() && !paused())
        return error_answer(409, "Printer is neither printing nor paused");
      const auto to_pause = [&] { pass("Pausing", "Paused", transitions_.pausing_s); };
      const auto to_resume = [&] { pass("Resuming", "Printing", transitions_.resuming_s); };
      // Asking for the state the job is already in succeeds and changes nothing, so pausing a
      // paused job is no error.
      if (wanted == "pause") {
        if (printing()) to_pause();
      } else if (wanted == "resume") {
        if (paused()) to_resume();
      } else if (wanted == "toggle") {
        printing() ? to_pause() : to_resume();
      } else {
        return error_answer(400, "Unknown action");
      }
      return no_content();
    }
    if (name == "restart") {
      // A restart goes back to zero at once, with no passing state, and the abandoned run is not
      // counted as a failure.
      if (!paused()) return error_answer(409, "Printer is not paused");
      begin_job();
      return no_content();
    }
    return error_answer(400, "Unknown command");
  }

  // One file as the listing and the single-file route show it. `host` goes into the links, so they
  // lead back to the address the client itself used.
  Value file_entry(const VirtualFile& file, std::string_view host) const {
    Value::Object entry{
        {"name", file.name},          {"display", file.name},
        {"path", file.name},          {"origin", "local"},
        {"type", "machinecode"},      {"typePath", Value::array({"machinecode", "gcode"})},
        {"size", size_of(file.name)}, {"date", static_cast<std::int64_t>(file.date)}};
    std::string encoded;
    for (const char c : file.name) {
      // Encodes byte by byte whatever is not a letter, digit or one of `-._~`, so a space becomes
      // %20 and a slash %2F; `serve` decodes it again. The cast to unsigned char is required,
      // since `std::isalnum` is undefined for the negative values a plain char may hold.
      const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                         c == '_' || c == '~';
      encoded += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    entry.insert_or_assign(
        "refs",
        Value::object(
            {{"resource", fmt::format("http://{}/api/files/local/{}", host, encoded)},
             {"download", fmt::format("http://{}/downloads/files/local/{}", host, encoded)}}));
    // The absence of this key is how a client sees that a file is not analysed yet.
    if (file.filament) {
      entry.insert_or_assign("gcodeAnalysis",
                             Value::object({{"estimatedPrintTime", file.estimated_print_time_s},
                                            {"filament", filament_value(*file.filament)}}));
    }
    // `prints` appears only once a print of the file has ended, however it ended.
    if (file.successes + file.failures > 0) {
      Value::Object prints{{"success", file.successes}, {"failure", file.failures}};
      if (file.last) {
        prints.insert_or_assign(
            "last", Value::object({{"date", file.last->date}, {"success", file.last->success}}));
      }
      entry.insert_or_assign("prints", Value(std::move(prints)));
    }
    return Value(std::move(entry));
  }

  // The address for the links of `file_entry`, with the loopback address for a request that names
  // no host.
  static std::string host_of(const PeerRequest& request) {
    const std::string* host = request.header("host");
    return host ? *host : std::string("127.0.0.1");
  }

  // Every file, in order of name, as `files_` is a sorted map.
  PeerResponse listing(const PeerRequest& request) const {
    Value::Array entries;
    for (const auto& [name, file] : files_) entries.push_back(file_entry(file, host_of(request)));
    // Fixed figures, 8 GiB free of 16, which added files do not reduce. The shift needs 64 bits: 8
    // << 30 is 2^33, more than a 32-bit int holds.
    return json_answer(200, Value::object({{"files", std::move(entries)},
                                           {"free", std::int64_t{8} << 30},
                                           {"total", std::int64_t{16} << 30}}));
  }

  PeerResponse file_document(const PeerRequest& request, const std::string& name) const {
    const auto file = files_.find(name);
    if (file == files_.end()) return error_answer(404, "File not found");
    return json_answer(200, file_entry(file->second, host_of(request)));
  }

  // Handles `select`, the one command known here. The name is checked before the connection, so a
  // missing file gives 404 even when the printer is closed.
  PeerResponse file_command(const PeerRequest& request, const std::string& name) {
    auto body = request.json();
    const Value* command = body ? body->find("command") : nullptr;
    if (!command || !command->is_string()) return error_answer(400, "Expected a command");
    if (command->as_string() != "select") return error_answer(400, "Unknown command");
    if (!files_.contains(name)) return error_answer(404, "File not found");
    if (!operational()) return not_operational();
    // A paused job blocks a new selection too; otherwise `selected_` would change under the job,
    // and its end would be recorded with the wrong file.
    if (running() || state_ == "Cancelling") {
      return error_answer(409, "Printer is already printing, cannot select a new file");
    }
    selected_ = name;
    // Clears what the previous job left behind, so that `job_document` shows null progress until
    // this file is started.
    completion_ = 0;
    filepos_ = 0;
    const Value* print = body->find("print");
    if (print && print->is_bool() && print->as_bool()) begin_job();
    return no_content();
  }

  // The number under `name`, or nothing. A missing key and a value of another type look the same
  // to the caller, which decides whether that is an error or simply nothing to change.
  static std::optional<double> number(const Value& body, std::string_view name) {
    const Value* value = body.find(name);
    if (!value || !value->is_number()) return std::nullopt;
    return value->as_number();
  }

  // A command that has passed the common checks. It owns the parsed body, so handlers can go on
  // reading parameters from it.
  struct Command {
    Value body;
    std::string name;
  };

  // The body and its `command`, for a printer that can take one.
  std::expected<Command, PeerResponse> command_of(const PeerRequest& request) const {
    auto body = request.json();
    const Value* command = body ? body->find("command") : nullptr;
    if (!command || !command->is_string())
      return std::unexpected(error_answer(400, "Expected a command"));
    // Checked after the body, so a malformed command gets 400 whether or not the printer is
    // connected.
    if (!operational()) return std::unexpected(not_operational());
    // The name must be copied before the body is moved on the next line, because `command` points
    // into that body.
    std::string name(command->as_string());
    return Command{std::move(*body), std::move(name)};
  }

  // Feed rate, jog and home. The factor is stored as given, in percent, so 105 reads back as 105
  // in `/_fake/state`.
  PeerResponse printhead(const PeerRequest& request) {
    auto command = command_of(request);
    if (!command) return command.error();
    if (command->name == "feedrate") {
      auto factor = number(command->body, "factor");
      if (!factor) return error_answer(400, "factor must be a number");
      feedrate_percent_ = *factor;
      return no_content();
    }
    // Accepted without effect: no head position is kept.
    if (command->name == "jog" || command->name == "home") return no_content();
    return error_answer(400, "Unknown command");
  }

  // Flow rate and tool temperatures. There is a single flow rate, shared by all tools.
  PeerResponse tool(const PeerRequest& request) {
    auto command = command_of(request);
    if (!command) return command.error();
    if (command->name == "flowrate") {
      auto factor = number(command->body, "factor");
      if (!factor) return error_answer(400, "factor must be a number");
      flowrate_percent_ = *factor;
      return no_content();
    }
    if (command->name == "target") {
      const Value* targets = command->body.find("targets");
      if (!targets || !targets->is_object()) return error_answer(400, "targets must be an object");
      for (const auto& [name, value] : targets->as_object()) {
        // The prefix test keeps `bed` out, which is in `heaters_` too but has its own route.
        if (!std::string_view(name).starts_with("tool") || !heaters_.contains(name)) {
          return error_answer(400, "Invalid target for setting temperature");
        }
        if (!value.is_number()) return error_answer(400, "Not a number");
      }
      // A second pass, run only when every entry was found good, so a request with one bad target
      // changes no heater at all.
      for (const auto& [name, value] : targets->as_object())
        heaters_[name].target = value.as_number();
      return no_content();
    }
    if (command->name == "offset" || command->name == "select" || command->name == "extrude") {
      return no_content();
    }
    return error_answer(400, "Unknown command");
  }

  PeerResponse bed(const PeerRequest& request) {
    auto command = command_of(request);
    if (!command) return command.error();
    if (command->name != "target") return error_answer(400, "Unknown command");
    auto target = number(command->body, "target");
    if (!target) return error_answer(400, "Not a number");
    // The constructor always creates `bed`, so this lookup never adds a heater.
    heaters_["bed"].target = *target;
    return no_content();
  }

  // "%(name)s" replaced by the parameter's value, as OctoPrint does.
  static std::string substituted(std::string text, const Value* parameters) {
    // Without an object of parameters the line is sent as it is, placeholders included.
    if (!parameters || !parameters->is_object()) return text;
    for (const auto& [name, value] : parameters->as_object()) {
      // For a parameter named `speed` the token is "%(speed)s", so "M106 S%(speed)s" with the text
      // "128" becomes "M106 S128".
      const std::string token = fmt::format("%({})s", std::string_view(name));
      const std::string replacement =
          value.is_string() ? std::string(value.as_string()) : codec::compact(value);
      for (std::size_t at; (at = text.find(token)) != std::string::npos;) {
        text.replace(at, token.size(), replacement);
      }
    }
    return text;
  }

  // Records the line for `/_fake/state`, then acts on the fan commands alone. An M104 sent this
  // way is logged but moves no heater.
  void run_gcode(const std::string& line) {
    gcode_.push_back(line);
    if (line.starts_with("M107")) {
      fan_pwm_ = 0;
    } else if (line.starts_with("M106")) {
      // M106 takes its speed after " S", on a scale up to 255, and without one runs at full speed.
      // In "M106 S128" the match is at 4, so the number is read from 6 and gives 128.
      const std::size_t s = line.find(" S");
      fan_pwm_ = s == std::string::npos ? 255 : std::atof(line.c_str() + s + 2);
    }
  }

  // Runs one G-code line or several. It does not use `command_of`, which insists on `command`,
  // because a body may hold `commands` instead. When both are usable, `command` wins.
  PeerResponse command(const PeerRequest& request) {
    auto body = request.json();
    if (!body || !body->is_object()) return error_answer(400, "Expected a command");
    if (!operational()) return not_operational();
    const Value* parameters = body->find("parameters");
    if (const Value* one = body->find("command"); one && one->is_string()) {
      run_gcode(substituted(std::string(one->as_string()), parameters));
      return no_content();
    }
    if (const Value* many = body->find("commands"); many && many->is_array()) {
      for (const Value& line : many->as_array()) {
        // Entries that are no text are skipped, and the rest still run. The same parameters apply
        // to each line.
        if (line.is_string()) run_gcode(substituted(std::string(line.as_string()), parameters));
      }
      return no_content();
    }
    return error_answer(400, "Expected a command");
  }

  // Everything a test may want to check, whatever the connection is like. Most orders answer with
  // it, so a test sees the effect without asking again.
  Value state() const {
    Value::Object heaters;
    for (const auto& [name, heater] : heaters_)
      heaters.insert_or_assign(name, heater_value(heater));
    Value::Array files;
    for (const auto& [name, file] : files_) {
      files.push_back(Value::object({{"name", name},
                                     {"size", size_of(name)},
                                     {"analysed", file.filament.has_value()},
                                     {"successes", file.successes},
                                     {"failures", file.failures}}));
    }
    Value::Array gcode;
    // Every line received since the process started, in order; nothing clears this log.
    for (const std::string& line : gcode_) gcode.push_back(line);
    Value::Object document{{"connection", closed_ ? "closed" : "open"},
                           {"state", job_state_text()},
                           {"completion", completion_},
                           {"filepos", filepos_},
                           {"feedrate_percent", feedrate_percent_},
                           {"flowrate_percent", flowrate_percent_},
                           {"fan_pwm", fan_pwm_},
                           {"heaters", std::move(heaters)},
                           {"files", std::move(files)},
                           {"gcode", std::move(gcode)}};
    // Before a file is first selected both keys are missing, as there is no job and no start time
    // to report.
    if (selected_) {
      document.insert_or_assign("selected", *selected_);
      document.insert_or_assign("started_at", started_at_);
    }
    if (error_) document.insert_or_assign("error", *error_);
    return Value(std::move(document));
  }

  // Opens, closes or breaks the connection. A key left out changes nothing, so closing does not
  // clear an error, and the job itself is not touched.
  PeerResponse connection(const Value& order) {
    if (const Value* closed = order.find("closed"); closed && closed->is_bool()) {
      closed_ = closed->as_bool();
    }
    // Text sets the error; null, or any other type, clears it.
    if (const Value* error = order.find("error")) {
      error_ = error->is_string() ? std::optional(std::string(error->as_string())) : std::nullopt;
    }
    return json_answer(200, state());
  }

  // Adds a file with or without an analysis. A `filament` that is null or missing means not
  // analysed yet, whereas an empty object means analysed and feeding nothing.
  PeerResponse new_file(const Value& order) {
    const Value* name = order.find("name");
    if (!name || !name->is_string() || name->as_string().empty()) {
      return error_answer(400, "a file needs a `name`");
    }
    std::optional<std::map<std::string, Filament>> filament;
    if (const Value* tools = order.find("filament"); tools && tools->is_object()) {
      filament.emplace();
      for (const auto& [tool, fed] : tools->as_object()) {
        (*filament)[std::string(tool)] =
            Filament{number(fed, "length").value_or(0), number(fed, "volume").value_or(0)};
      }
    }
    add_file(std::string(name->as_string()), std::move(filament),
             number(order, "estimated_print_time").value_or(600));
    return json_answer(200, state());
  }

  // Puts a job directly into the state wanted, whatever the printer was doing, without the checks
  // and passing states that `job_command` goes through.
  PeerResponse set_job(const Value& order) {
    const Value* file = order.find("file");
    if (!file || !file->is_string() || !files_.contains(std::string(file->as_string()))) {
      return error_answer(404, "no such file");
    }
    selected_ = std::string(file->as_string());
    const Value* state = order.find("state");
    const std::string wanted =
        state && state->is_string() ? std::string(state->as_string()) : std::string("Printing");
    if (wanted != "Printing" && wanted != "Starting" && wanted != "Paused" &&
        wanted != "Operational") {
      return error_answer(400, "a job is Printing, Starting, Paused or Operational");
    }
    // Comes before the state and the start time are set, since it writes both.
    begin_job();
    // Drops the deadline of a transition that was under way, which would otherwise overwrite the
    // state ordered here when it ran out.
    settles_at_.reset();
    state_ = wanted;
    // Without `starting_s` the job stays `Starting` until a cancel or another order moves it,
    // which gives a test all the time it needs.
    if (auto starting = number(order, "starting_s"); wanted == "Starting" && starting) {
      pass("Starting", "Printing", *starting);
    }
    // Seconds since the epoch, as `now_s` gives them. A value 600 s in the past makes
    // `job_document` report a print time of about 600.
    if (auto started = number(order, "started_at")) started_at_ = *started;
    // The same order may carry `completion` or `filepos`; with neither, progress stays at zero and
    // this only builds the answer.
    return progress(order);
  }

  // Sets the progress and keeps its two forms in step. In a file of 2000 bytes a completion of 25
  // gives a position of 500, and a position of 500 gives 25. When both are sent, `filepos` is
  // applied last and decides. The job need not be running.
  PeerResponse progress(const Value& order) {
    if (!selected_) return error_answer(409, "no file is selected");
    const double size = static_cast<double>(size_of(*selected_));
    if (auto completion = number(order, "completion")) {
      completion_ = *completion;
      filepos_ = static_cast<std::int64_t>(std::llround(size * completion_ / 100));
    }
    if (auto filepos = number(order, "filepos")) {
      filepos_ = static_cast<std::int64_t>(*filepos);
      // An empty file would mean a division by zero, so it counts as 0 percent.
      completion_ = size > 0 ? 100 * *filepos / size : 0;
    }
    return json_answer(200, state());
  }

  // Changes how long later transitions last. One already under way keeps its deadline, which
  // `pass` fixed when it began.
  PeerResponse set_transitions(const Value& order) {
    for (const auto& [name, slot] : {std::pair{"pausing_s", &transitions_.pausing_s},
                                     std::pair{"resuming_s", &transitions_.resuming_s},
                                     std::pair{"cancelling_s", &transitions_.cancelling_s}}) {
      const Value* given = order.find(name);
      if (!given) continue;
      if (!given->is_number() || given->as_number() < 0) {
        return error_answer(400, fmt::format("`{}` is a number of seconds, 0 or more", name));
      }
      *slot = given->as_number();
    }
    return json_answer(200, state());
  }

  // The only way an actual temperature changes: heaters do not drift towards their target, so a
  // test that waits for heat has to set it here.
  PeerResponse set_temperature(const Value& order) {
    const Value* heater = order.find("heater");
    if (!heater || !heater->is_string() || !heaters_.contains(std::string(heater->as_string()))) {
      return error_answer(404, "no such heater");
    }
    Heater& slot = heaters_[std::string(heater->as_string())];
    if (auto actual = number(order, "actual")) slot.actual = *actual;
    if (auto target = number(order, "target")) slot.target = *target;
    return json_answer(200, state());
  }

  // Held by `serve` and `control` for the length of a request; it guards all the state below.
  std::mutex mutex_;
  std::string api_key_;
  std::map<std::string, VirtualFile> files_;
  std::map<std::string, Heater> heaters_;
  // A key of `files_`. It stays set after a job ends, and is empty only until a file is first
  // selected.
  std::optional<std::string> selected_;
  // One of `Operational`, `Starting`, `Printing`, `Pausing`, `Paused`, `Resuming` or `Cancelling`.
  // The methods compare these texts and clients are shown them, so a spelling must match
  // everywhere.
  std::string state_ = "Operational";
  Transitions transitions_;
  // Means something only while `settles_at_` is set.
  std::string settle_to_;
  // When the passing state ends, on the clock of `now_s`; empty when nothing is pending.
  std::optional<double> settles_at_;
  bool closed_ = false;
  std::optional<std::string> error_;
  // In percent, with `filepos_` as the matching offset in bytes; whoever changes one has to change
  // the other.
  double completion_ = 0;
  std::int64_t filepos_ = 0;
  double started_at_ = 0;
  double feedrate_percent_ = 100;
  double flowrate_percent_ = 100;
  double fan_pwm_ = 0;
  std::vector<std::string> gcode_;
};

}  // namespace
}  // namespace halvora::e2e

int main(int argc, char** argv) {
  using namespace halvora::e2e;
  const auto api_key = option(argc, argv, "--api-key");
  if (!api_key || api_key->empty()) {
    std::fputs("usage: fake_octoprint --api-key KEY [--log FILE] [--tools N] [--printing FILE] [--port N]\n"
               "                      [--pausing-s S] [--resuming-s S] [--cancelling-s S]\n",
               stderr);
    return 2;
  }
  // `atoi` gives 0 for text that is no number, and the floor of 1 then ensures that there is
  // always a `tool0`.
  const int tools = std::max(1, std::atoi(option(argc, argv, "--tools").value_or("1").c_str()));
  Transitions transitions;
  for (const auto& [flag, slot] : {std::pair{"--pausing-s", &transitions.pausing_s},
                                   std::pair{"--resuming-s", &transitions.resuming_s},
                                   std::pair{"--cancelling-s", &transitions.cancelling_s}}) {
    // A negative time becomes 0, as does text that is no number, and a transition of 0 is over at
    // once.
    if (auto given = option(argc, argv, flag)) *slot = std::max(0.0, std::atof(given->c_str()));
  }
  // Never deleted: the two handlers below hold the bare pointer, so the printer has to live as
  // long as the process serves requests.
  auto* printer = new Printer(*api_key, tools, transitions);
  // Done before serving, so the very first request already finds the job printing. Only the two
  // built-in files exist at this point, so the name must be one of theirs.
  if (auto printing = option(argc, argv, "--printing")) {
    if (!printer->start_printing(*printing)) {
      std::fprintf(stderr, "fake_octoprint: no file named %s to print\n", printing->c_str());
      return 2;
    }
  }
  return serve_peer(PeerOptions{
      .log = option(argc, argv, "--log").value_or(""),
      .routes = [printer](const PeerRequest& request) { return printer->serve(request); },
      .control = [printer](const PeerRequest& request) { return printer->control(request); },
      .port = static_cast<std::uint16_t>(std::atoi(option(argc, argv, "--port").value_or("0").c_str())),
  });
}
