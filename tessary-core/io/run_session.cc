/*
 * Ties a run to a named session before it starts and records the outcome afterwards. setup_session
 * finds the record for the name and working directory, chooses the harness to anchor to and
 * extracts the token to continue from. Its SessionWiring is then handed to finalize_session with
 * the result that answered, which stores the new token and builds the report. Problems during
 * setup stop the run as errors, while a failed store write afterwards is only a warning.
 */
#include "tessary-core/io/run_session.h"

#include <fmt/format.h>

#include "codec/utf8.h"
#include "tessary-core/domain/history.h"
#include "tessary-core/domain/text.h"
#include "tessary-core/domain/validate.h"
#include "tessary-core/io/session.h"
#include "tessary-core/io/warnings.h"

namespace tessary {
namespace {

// Under control, having any control mechanism is enough, even one that cannot resume;
// setup_session tests for that separately. So goose is turned down in a plain run but accepted in
// a controlled one.
bool carries_session(const HarnessIdentity& identity, bool control) {
  return can_carry_session(identity.spec()) || (control && identity.spec().control);
}

// The tool turned the run away before any conversation began (it is not
// signed in, or it would not run here): an id it printed names nothing a
// later run could continue.
bool refused_before_answering(const RunResult& result) {
  // These statuses settle the matter without a failure kind. A tool that did run is judged by its
  // kind, so a rate limit, for example, still counts as a conversation worth storing.
  if (result.status == Status::kSpawnError || result.status == Status::kSkipped) return true;
  return result.failure_kind == FailureKind::kAuth ||
         result.failure_kind == FailureKind::kUntrustedDirectory;
}

// Falls back to the path as given when it cannot be made absolute, so the report still names a
// file. The file need not exist, which matters when nothing was stored.
std::string absolute_text(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return (error ? path : absolute).string();
}

}  // namespace

std::expected<std::optional<SessionWiring>, TessaryError> setup_session(
    const RunRequest& request, const std::optional<std::filesystem::path>& session_dir,
    std::span<const std::string> selectors, bool batch, bool fallback,
    const std::filesystem::path& working_dir, bool control, const Environment& env) {
  // An empty optional means no session was requested, which is no error. Testing this first lets a
  // batch without a session name through.
  if (!request.session) return std::nullopt;
  if (batch) return std::unexpected(TessaryError::session_batch());
  std::optional<std::string> dir_text;
  if (session_dir) {
    dir_text = session_dir->string();
    if (!codec::valid_utf8(*dir_text)) {
      return std::unexpected(TessaryError::session_dir_invalid(*dir_text));
    }
  }
  const auto store = session::resolve_dir(dir_text, env);
  if (!store) return std::unexpected(TessaryError::session_no_store());
  const std::string& name = *request.session;
  const std::filesystem::path file = session::session_path(*store, working_dir, name);
  // Empty both when there is no record and when the record cannot be resumed, such as one with an
  // older schema; either way the run starts a new conversation.
  std::optional<SessionRecord> stored = session::resumable(session::read(file));

  std::vector<HarnessIdentity> identities;
  for (const std::string& selector : selectors) {
    // Selectors that do not parse are dropped, so this list can be shorter than `selectors`.
    if (auto identity = HarnessIdentity::parse(selector)) identities.push_back(std::move(*identity));
  }
  // Points into `identities`, which must not grow or be reordered from here until the wiring is
  // returned.
  const HarnessIdentity* anchor = nullptr;
  if (fallback) {
    // The stored harness wins over the candidates' order so that its conversation goes on: with
    // codex, claude-code and a record for claude-code, the anchor is claude-code.
    if (stored) {
      for (const HarnessIdentity& identity : identities) {
        if (carries_session(identity, control) && identity.text() == stored->harness.text()) {
          anchor = &identity;
          break;
        }
      }
    }
    // If the stored harness is not among the candidates, the first capable one is taken here, and
    // the comparison with the record below then reports a conflict instead of rebinding the name.
    if (anchor == nullptr) {
      for (const HarnessIdentity& identity : identities) {
        if (carries_session(identity, control)) {
          anchor = &identity;
          break;
        }
      }
    }
    if (anchor == nullptr) {
      return std::unexpected(
          TessaryError::session_unsupported(join(selectors, ", "), session_capable_ids()));
    }
  } else {
    // Both sizes are tested because a single selector that does not parse leaves `identities`
    // empty, and front() needs an element.
    if (selectors.size() != 1 || identities.size() != 1) {
      return std::unexpected(
          TessaryError::session_multiple_harnesses(selectors.size(), join(selectors, ", ")));
    }
    anchor = &identities.front();
    if (!carries_session(*anchor, control)) {
      return std::unexpected(
          TessaryError::session_unsupported(anchor->text(), session_capable_ids()));
    }
  }

  std::optional<std::string> token;
  if (stored) {
    if (stored->harness.text() != anchor->text()) {
      return std::unexpected(
          TessaryError::session_harness_conflict(name, stored->harness.text(), anchor->text()));
    }
    token = stored->token;
  }
  if (control && anchor->spec().control && !continues_sessions(*anchor->spec().control)) {
    const std::string mechanism(label(*anchor->spec().control));
    if (token) {
      return std::unexpected(TessaryError::session_control_no_resume(
          name, anchor->text(), mechanism, control_session_capable_ids()));
    }
    warn("session `{0}` starts a NEW conversation on `{1}`, and its control "
         "mechanism `{2}` implements no resume request — so the next `--control --session "
         "{0}` turn will be refused rather than silently starting over. Mechanisms that "
         "continue a session under --control: {3}",
         name, anchor->text(), mechanism, control_session_capable_ids());
  }
  return SessionWiring{*store,  file, name, *anchor, std::move(stored), std::move(token),
                       working_dir};
}

std::optional<SessionReport> finalize_session(const std::optional<SessionWiring>& wiring,
                                              const RunResult* answering, bool plan) {
  if (!wiring) return std::nullopt;
  // Without an answering result, as in a dry run, the anchor stands in.
  const std::string identity = answering != nullptr ? answering->harness_id : wiring->anchor.text();
  const bool refused = answering != nullptr && refused_before_answering(*answering);
  // An id printed by a refused run is dropped here, which keeps it out of both the store and the
  // report.
  const std::optional<std::string> token =
      answering != nullptr && !refused ? answering->session_id : std::nullopt;
  // A run its caller cancelled is expected to have exposed none.
  const bool cancelled = answering != nullptr && answering->status == Status::kCancelled;
  if (!plan && !refused) {
    if (!token) {
      // Cancellation only silences the warning: a cancelled run that did report an id is still
      // stored.
      if (!cancelled) {
        warn("harness `{}` exposed no session id, so `--session {}` cannot "
             "be continued (nothing was stored)",
             identity, wiring->name);
      }
    } else if (auto parsed = HarnessIdentity::parse(identity)) {
      if (identity != wiring->anchor.text()) {
        warn("session `{0}` was bound to `{1}`, but `{2}` ran this turn, "
             "so the handle now continues on `{2}` (a native session token is not portable "
             "between identities)",
             wiring->name, wiring->anchor.text(), identity);
      }
      std::optional<SessionRecord> previous;
      // The earlier record is passed along only when the same harness answered; on a takeover,
      // write gets none.
      if (wiring->stored && wiring->stored->harness.text() == identity) previous = wiring->stored;
      if (auto written = session::write(wiring->file, wiring->working_dir, *parsed, wiring->name,
                                        *token, previous);
          !written) {
        warn("could not write session store `{}`: {}",
             wiring->file.string(), written.error().message());
      }
    }
  }
  SessionReport report;
  report.name = sanitize_name(wiring->name);
  // With no new id the stored one is reported, so a refused run still shows the conversation that
  // remains in the store.
  report.session_id = token ? token : wiring->stored_token;
  report.path = absolute_text(wiring->file);
  // Both conditions are needed: if another harness answered, it did not continue the anchor's
  // conversation, even though a token was stored.
  report.resumed = wiring->continuing() && identity == wiring->anchor.text();
  return report;
}

}  // namespace tessary
