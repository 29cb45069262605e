// The five spool commands. Each runs under the spool ledger lock, reads what
// it needs, and hands its spool changes and charges to the filament store in
// one transaction; a command the ledger's rules refuse is recorded as a
// "spool_command_rejected" event instead.
#include "halvora-core/spool_commands.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "codec/utf8.h"
#include "halvora-core/overloaded.h"
#include "halvora-core/supervisor.h"
#include "halvora-core/trust_marks.h"

namespace halvora {
namespace {

// Turns a spool command into either one write to the ledger or a recorded refusal.
// request_spool_command checks permission, takes the ledger lock and hands the command to one
// handler, which answers in two layers: the outer CoreResult carries failures, and the Ruling
// inside it holds an outcome or a refusal. The handlers that name a spool begin with live_spool
// and end in written. SpoolCommandRun carries the print, the event source and the running figures
// from step to step of a single command. Handlers do not record their own refusals;
// request_spool_command does so through refuse.
struct Density {
  std::string_view material;
  double g_cm3;
};
// Matched by whole name, so a variant such as "PLA+" has no row. The size is written out: raising
// it without adding a row would leave an entry with an empty name and density 0, which an empty
// material would match.
constexpr std::array<Density, 7> kDensities{{{"PLA", 1.24},
                                             {"PETG", 1.27},
                                             {"ABS", 1.04},
                                             {"ASA", 1.07},
                                             {"TPU", 1.21},
                                             {"PC", 1.20},
                                             {"PA", 1.14}}};

// Used when a registration leaves its diameter out.
constexpr double kDefaultDiameterMm = 1.75;

// Folds A to Z by hand, free of the locale; bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes go first, because this form of std::equal takes no end for b and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The ledger's refusal, `text` being its one sentence.
std::unexpected<RejectionReason> refuse_with(std::string text) {
  // The bare unexpected converts to both Ruling and LiveSpool, so one helper serves the handlers
  // and live_spool alike.
  return std::unexpected(RejectionReason{RejectionReason::SpoolRefused{std::move(text)}});
}

// The spool change with the event that reports it, both at one clock reading.
template <EventPayload P>
CoreResult<SpoolMutation> mutation(Clock& clock, const SpoolId& spool_id, SpoolChange change,
                                   const std::optional<PrintId>& print, const EventSource& source,
                                   const P& payload) {
  const Timestamp now = clock.now();
  // A draft that fails stops here, so no change goes on to the store without the event that
  // reports it.
  auto event = accounting::draft_at(now, print, source, payload);
  if (!event) return std::unexpected(event.error());
  return SpoolMutation{std::move(*event), std::move(change), spool_id, now};
}

}  // namespace

std::optional<double> filament::density_for(std::string_view material) {
  const auto trimmed = codec::trim_unicode_space(material);
  for (const auto& row : kDensities) {
    if (ascii_iequal(trimmed, row.material)) return row.g_cm3;
  }
  // No partial match is tried: "PLA+" ends here, and register_new then asks for a density of its
  // own.
  return std::nullopt;
}

std::string spools::figure(double value) {
  // Fixed notation's shortest round trip: never an exponent, however large
  // or small the figure.
  std::array<char, 400> text{};
  // 400 characters hold any double written this way: the largest has 309 digits before the point,
  // and the smallest, 5e-324, needs 324 after it. An infinity comes out as "inf", which refusals
  // do print.
  auto [end, failed] = std::to_chars(text.data(), text.data() + text.size(), value,
                                     std::chars_format::fixed);
  // After a failure the buffer's contents are unspecified, so the text is made afresh.
  if (failed != std::errc()) return fmt::format("{}", value);
  return std::string(text.data(), end);
}

// Reads without taking filament_turn_, so the list holds for the moment of the read and a command
// may change it right after.
CoreResult<std::vector<SpoolRecord>> Supervisor::spools(bool include_retired) {
  auto listed = stores_.filament->spools(include_retired);
  if (!listed) return core_error(listed);
  return std::move(*listed);
}

// Takes no turn either; load and adjust read the pending charges again under the lock.
CoreResult<std::vector<PendingCharge>> Supervisor::pending_charges(std::optional<std::int64_t> tool) {
  auto pending = stores_.filament->pending_charges(tool);
  if (!pending) return core_error(pending);
  return std::move(*pending);
}

// Ends in one of three ways: a core error passed straight on, an accepted outcome from the
// handler, or a refusal written down by refuse.
CoreResult<SpoolCommandOutcome> Supervisor::request_spool_command(const SpoolCommand& command) {
  using C = SpoolCommand;
  SpoolCommandRun run{.running = std::nullopt,
                      .print = std::nullopt,
                      .source = actions::source_of(command.actor()),
                      .figures = {}};
  // Runs at most once on each path, and only where the print is needed, because a failure to read
  // the print fails the whole command.
  const auto find_running = [&]() -> CoreResult<void> {
    auto running = print_during();
    if (!running) return std::unexpected(running.error());
    run.running = std::move(*running);
    // With nothing running, print stays empty and the events are drafted without one.
    if (run.running) run.print = run.running->id;
    return {};
  };
  const ActorClass actor_class = command.actor().actor_class();
  // Decided before the lock is asked for, so a command the actor's class may not give neither
  // waits for the ledger nor reaches a handler.
  if (!may_request(config_.permissions, actor_class, command.kind())) {
    // The rejection event names the running print, so it is looked up even here.
    if (auto found = find_running(); !found) return std::unexpected(found.error());
    return refuse(command, RejectionReason::ActorMayNotRequest{actor_class, command.kind()},
                  run.print);
  }

  // Held to the end of the function, so the handler's reads, its write and the recording of a
  // refusal all fall within one turn. For the other four commands the print is looked up after
  // this line, so that they do not work from one found before the wait.
  auto ledger = filament_turn_.acquire(own_key_);
  // A registration touches no print; only a refusal of one names it.
  const bool registers = std::holds_alternative<C::RegisterSpool>(command.variant());
  // These handlers put run.print into their events, so it has to be filled before the visit.
  if (!registers) {
    if (auto found = find_running(); !found) return std::unexpected(found.error());
  }
  auto ruled = std::visit(
      Overloaded{
          [&](const C::RegisterSpool& c) { return register_new(c, run); },
          [&](const C::LoadSpool& c) { return load(c, run); },
          [&](const C::UnloadSpool& c) { return unload(c, run); },
          [&](const C::AdjustSpool& c) { return adjust(c, run); },
          [&](const C::RetireSpool& c) { return retire(c, run); },
      },
      command.variant());
  // The outer layer: the command could not be ruled on, and no rejection event is written. The
  // next test reads the inner layer, where a value is an accepted outcome and an error is a
  // refusal.
  if (!ruled) return std::unexpected(ruled.error());
  if (*ruled) return std::move(**ruled);
  // An accepted registration has already returned above, so trouble in reading the print cannot
  // fail it.
  if (registers) {
    if (auto found = find_running(); !found) return std::unexpected(found.error());
  }
  return refuse(command, std::move(ruled->error()), run.print);
}

// Checks one field after another and answers with the first that fails, so a registration wrong in
// several ways gets a single sentence. The store is not touched until all checks have passed.
CoreResult<Supervisor::Ruling> Supervisor::register_new(const SpoolCommand::RegisterSpool& c,
                                                       SpoolCommandRun& run) {
  const auto name = codec::trim_unicode_space(c.name);
  if (name.empty()) return Ruling(refuse_with("a spool needs a name to be known by"));
  const auto material = codec::trim_unicode_space(c.material);
  if (material.empty()) return Ruling(refuse_with("a spool needs its material, such as PLA"));
  const double diameter = c.diameter_mm.value_or(kDefaultDiameterMm);
  // Zero, negative, infinite and NaN diameters are all refused here.
  if (!std::isfinite(diameter) || !(diameter > 0)) {
    return Ruling(refuse_with(fmt::format(
        "a diameter of {}mm is not one a filament has; give it in millimetres, such as 1.75",
        spools::figure(diameter))));
  }
  // A given density wins over the table: "PLA+" with 1.3 is accepted, and "PLA" with 1.3 keeps 1.3
  // rather than 1.24.
  const auto density = c.density_g_cm3 ? c.density_g_cm3 : filament::density_for(material);
  if (!density) {
    return Ruling(refuse_with(fmt::format(
        "{} has no known density, so the spool needs one in grams per cubic centimetre", material)));
  }
  // Only a given density can fail this, since the table's figures are all positive.
  if (!std::isfinite(*density) || !(*density > 0)) {
    return Ruling(refuse_with(
        fmt::format("a density of {}g/cm3 is not one a material has", spools::figure(*density))));
  }
  if (!std::isfinite(c.initial_g) || !(c.initial_g > 0)) {
    return Ruling(refuse_with(fmt::format(
        "a full spool of {}g holds nothing; give the net filament it held full",
        spools::figure(c.initial_g))));
  }
  // A spool with no remaining figure counts as full. A given one need only be finite, so -5 goes
  // through.
  const double remaining = c.remaining_g.value_or(c.initial_g);
  if (!std::isfinite(remaining)) return Ruling(refuse_with("the remaining figure is not a number"));
  // Negative zero passes, because -0.0 < 0 is false.
  if (c.tare_g && (!std::isfinite(*c.tare_g) || *c.tare_g < 0)) {
    return Ruling(refuse_with("an empty spool's weight is at least zero grams"));
  }

  // Name and material are kept trimmed, the color exactly as given. The spool starts on no tool;
  // putting it on one takes a load.
  NewSpool spool{.name = std::string(name),
                 .material = std::string(material),
                 .color = c.color,
                 .diameter_mm = diameter,
                 .density_g_cm3 = *density,
                 .initial_g = c.initial_g,
                 .remaining_g = remaining,
                 .tare_g = c.tare_g,
                 .loaded_on_tool = std::nullopt,
                 .trust = SpoolTrust::verified(),
                 .registered_at = clock_->now()};
  // Any failure of the store leaves as a core error here; the step in written that turns a
  // constraint into a refusal is not part of this path.
  auto registered = stores_.filament->register_spool(spool, c.actor, c.reason, run.source);
  if (!registered) return core_error(registered);
  return Ruling(SpoolCommandOutcome{std::move(registered->spool), {std::move(registered->event)},
                                    PolicyDecision::accepted()});
}

// Covers a spool coming from no tool, one moved from another tool, and one loaded again where it
// already is, which confirms it. Charges are settled first, then the events are drafted, and
// everything goes to written in one call, so an error before that call hands the store nothing.
CoreResult<Supervisor::Ruling> Supervisor::load(const SpoolCommand::LoadSpool& c,
                                               SpoolCommandRun& run) {
  const std::int64_t tool = c.tool;
  if (tool < 0) {
    return Ruling(refuse_with(fmt::format(
        "there is no tool {}; tools are numbered from 0, as the printer numbers them", tool)));
  }
  auto live = live_spool(c.spool_id);
  if (!live) return std::unexpected(live.error());
  if (!*live) return Ruling(std::unexpected(std::move(live->error())));
  const SpoolRecord spool = std::move(**live);

  auto pendings = stores_.filament->pending_charges(tool);
  if (!pendings) return core_error(pendings);
  // A spool on no tool compares unequal to every number, as an empty optional equals no value.
  const bool already = spool.loaded_on_tool == tool;
  // Loading in place needs something to confirm: a pending charge on the tool, or a change mark on
  // the spool.
  if (already && pendings->empty() && !accounting::holds_any_change_mark(spool)) {
    return Ruling(refuse_with(fmt::format(
        "spool {} is already on tool {}, and nothing is pending there to confirm", spool.name,
        tool)));
  }
  // Retired spools are included because they keep their tool, and close_segment must still be told
  // which spool stood there.
  auto all = stores_.filament->spools(true);
  if (!all) return core_error(all);
  std::optional<SpoolRecord> occupant;
  if (const SpoolRecord* on_tool = accounting::spool_on_tool(*all, tool);
      on_tool && on_tool->id != spool.id) {
    occupant = *on_tool;
  }
  // A retired occupant is not displaced: it gets no unload and is not named as replaced, though
  // its segment is still closed below.
  const SpoolRecord* displaced = occupant && !occupant->retired_at ? &*occupant : nullptr;
  // The tool the spool leaves, when it is moved here from another.
  std::optional<std::int64_t> left;
  // Moving from tool 0 to tool 1 gives 0; a spool that was on no tool leaves this empty.
  if (!already) left = spool.loaded_on_tool;

  // Pending charges come first, so they stand ahead of the segments' charges in the list, and
  // run.figures has been through them before a segment is closed.
  auto taken = take_pending(*pendings, spool, run.figures, run.source);
  if (!taken) return std::unexpected(taken.error());
  std::vector<Charge> charges = std::move(taken->charges);
  // A reload in place closes no segment, since the same spool goes on feeding. Otherwise the
  // tool's segment is closed for its occupant, or for nobody, with the newcomer passed as the
  // spool that follows.
  if (!already) {
    auto closed = close_segment(tool, occupant ? &*occupant : nullptr, &spool, run);
    if (!closed) return std::unexpected(closed.error());
    std::ranges::move(*closed, std::back_inserter(charges));
  }
  // What the spool fed on the tool it leaves is its own, as an unload
  // would have charged it.
  if (left) {
    auto closed = close_segment(*left, &spool, nullptr, run);
    if (!closed) return std::unexpected(closed.error());
    std::ranges::move(*closed, std::back_inserter(charges));
  }

  // The two lists stay apart because each decides below whether its own spool gets a clearing; the
  // event carries them joined, the displaced spool's marks first.
  std::vector<ClearedMark> cleared_displaced;
  if (displaced) cleared_displaced = spools::cleared_on(*displaced, MarkSet::kChange);
  std::vector<ClearedMark> cleared_own;
  // A move or a first load leaves the spool's own marks alone; only a reload in place clears them.
  if (already) cleared_own = spools::cleared_on(spool, MarkSet::kChangeAndPosition);
  std::vector<ClearedMark> cleared = cleared_displaced;
  cleared.insert(cleared.end(), cleared_own.begin(), cleared_own.end());

  // Drafted ahead of the mutations because the clearings are built from this event, although the
  // load itself is added last.
  auto loaded = draft_of(run.print, run.source,
                         SpoolLoadedPayload{.spool_id = spool.id,
                                            .tool = tool,
                                            .replaced = displaced ? std::optional(displaced->id)
                                                                  : std::nullopt,
                                            .took_pending = std::move(taken->taken),
                                            .cleared_marks = std::move(cleared),
                                            .actor = c.actor,
                                            .reason = c.reason});
  if (!loaded) return std::unexpected(loaded.error());

  // Order matters: what takes a spool off a tool stands before the load, so the tool is vacated
  // before it is taken. A move from 0 to 1 over a live spool gives the unload from 1, the unload
  // from 0, then the load on 1, with clearings in between where marks call for them.
  std::vector<SpoolMutation> mutations;
  // The tool goes into the event alone; the change itself is a plain Unload.
  const auto unload_from = [&](const SpoolId& id, std::int64_t from) -> CoreResult<void> {
    auto unloaded = mutation(*clock_, id, SpoolChange{SpoolChange::Unload{}}, run.print, run.source,
                             SpoolUnloadedPayload{id, from, c.actor, c.reason});
    if (!unloaded) return std::unexpected(unloaded.error());
    mutations.push_back(std::move(*unloaded));
    return {};
  };
  if (displaced) {
    if (!cleared_displaced.empty()) {
      mutations.push_back(spools::clearing(displaced->id, MarkSet::kChange, *loaded));
    }
    if (auto done = unload_from(displaced->id, tool); !done) return std::unexpected(done.error());
  }
  if (left) {
    if (auto done = unload_from(spool.id, *left); !done) return std::unexpected(done.error());
  }
  if (!cleared_own.empty()) {
    mutations.push_back(spools::clearing(spool.id, MarkSet::kChangeAndPosition, *loaded));
  }
  // Read before the move: a braced list is evaluated left to right, so by its last field *loaded
  // would already be moved from.
  const Timestamp load_at = loaded->received_at;
  mutations.push_back(
      SpoolMutation{std::move(*loaded), SpoolChange{SpoolChange::Load{tool}}, spool.id, load_at});
  return written(LedgerWrite{std::move(mutations), std::move(charges)}, spool.id);
}

// Closes the tool's segment for this spool with none to follow, then writes those charges and the
// unload together.
CoreResult<Supervisor::Ruling> Supervisor::unload(const SpoolCommand::UnloadSpool& c,
                                                 SpoolCommandRun& run) {
  auto live = live_spool(c.spool_id);
  if (!live) return std::unexpected(live.error());
  if (!*live) return Ruling(std::unexpected(std::move(live->error())));
  const SpoolRecord spool = std::move(**live);
  if (!spool.loaded_on_tool) {
    return Ruling(refuse_with(fmt::format(
        "spool {} is not loaded on any tool, so there is nothing to unload", spool.name)));
  }
  const std::int64_t tool = *spool.loaded_on_tool;
  auto charges = close_segment(tool, &spool, nullptr, run);
  if (!charges) return std::unexpected(charges.error());
  auto unloaded = mutation(*clock_, spool.id, SpoolChange{SpoolChange::Unload{}}, run.print,
                           run.source, SpoolUnloadedPayload{spool.id, tool, c.actor, c.reason});
  if (!unloaded) return std::unexpected(unloaded.error());
  return written(LedgerWrite{{std::move(*unloaded)}, std::move(*charges)}, spool.id);
}

CoreResult<Supervisor::Ruling> Supervisor::adjust(const SpoolCommand::AdjustSpool& c,
                                                 SpoolCommandRun& run) {
  auto live = live_spool(c.spool_id);
  if (!live) return std::unexpected(live.error());
  if (!*live) return Ruling(std::unexpected(std::move(live->error())));
  const SpoolRecord spool = std::move(**live);
  // Equal means both figures were given or neither was.
  if (c.remaining_g.has_value() == c.gross_g.has_value()) {
    return Ruling(refuse_with("a correction names exactly one of remaining_g and gross_g"));
  }
  double figure = 0;
  if (c.gross_g) {
    if (!spool.tare_g) {
      return Ruling(refuse_with(fmt::format(
          "spool {} has no tare, so a scale reading cannot be turned into a figure; give "
          "remaining_g instead",
          spool.name)));
    }
    // A reading of 1200 with a tare of 200 gives 1000; a reading of 150 gives -50, which is let
    // through.
    figure = *c.gross_g - *spool.tare_g;
  } else {
    figure = *c.remaining_g;
  }
  // The result may be negative but the scale's reading may not: -1 is refused even though -1 less
  // the tare is a finite number.
  if (!std::isfinite(figure) || (c.gross_g && (!std::isfinite(*c.gross_g) || *c.gross_g < 0))) {
    return Ruling(refuse_with("the figure given is not a weight in grams"));
  }

  // Stays empty for a spool on no tool.
  std::vector<PendingCharge> pendings;
  if (spool.loaded_on_tool) {
    auto read = stores_.filament->pending_charges(*spool.loaded_on_tool);
    if (!read) return core_error(read);
    pendings = std::move(*read);
  }
  auto taken = take_pending(pendings, spool, run.figures, run.source);
  if (!taken) return std::unexpected(taken.error());
  // Asked of run.figures once take_pending has worked on it, not read from the stored remaining_g,
  // so this must stay below that call.
  const double before = run.figures.now(spool);
  // The store's adjustment verifies the spool by itself; the marks are only listed.
  auto adjusted = mutation(*clock_, spool.id, SpoolChange{SpoolChange::Adjust{figure}}, run.print,
                           run.source,
                           SpoolAdjustedPayload{.spool_id = spool.id,
                                                .remaining_before_g = before,
                                                .remaining_after_g = figure,
                                                .gross_g = c.gross_g,
                                                .took_pending = std::move(taken->taken),
                                                .cleared_marks = spools::cleared_on(spool, MarkSet::kEvery),
                                                .actor = c.actor,
                                                .reason = c.reason});
  if (!adjusted) return std::unexpected(adjusted.error());
  return written(LedgerWrite{{std::move(*adjusted)}, std::move(taken->charges)}, spool.id);
}

// Takes no pending charges and closes no segment, so the event can report remaining_g just as
// stored.
CoreResult<Supervisor::Ruling> Supervisor::retire(const SpoolCommand::RetireSpool& c,
                                                 SpoolCommandRun& run) {
  auto live = live_spool(c.spool_id);
  if (!live) return std::unexpected(live.error());
  if (!*live) return Ruling(std::unexpected(std::move(live->error())));
  // A reference into live, which therefore has to stay in place until the write; the other
  // handlers move their record out.
  const SpoolRecord& spool = **live;
  // Retired where it stands: its tool keeps it on record, and nothing is charged.
  auto retired = mutation(*clock_, spool.id, SpoolChange{SpoolChange::Retire{}}, run.print,
                          run.source,
                          SpoolRetiredPayload{spool.id, spool.remaining_g, c.actor, c.reason});
  if (!retired) return std::unexpected(retired.error());
  return written(LedgerWrite{{std::move(*retired)}, {}}, spool.id);
}

// Answers in two layers as the handlers do, so callers test live for a failure and then *live for
// a refusal, which they wrap again as their own Ruling.
CoreResult<Supervisor::LiveSpool> Supervisor::live_spool(const SpoolId& id) {
  auto stored = stores_.filament->spool(id);
  if (!stored) return core_error(stored);
  if (!*stored) {
    return LiveSpool(refuse_with(
        fmt::format("there is no spool {}; list the spools to find the one meant", id.to_string())));
  }
  if ((*stored)->retired_at) {
    return LiveSpool(refuse_with(fmt::format(
        "spool {} is retired and takes no further command; register a new spool instead",
        (*stored)->name)));
  }
  return LiveSpool(std::move(**stored));
}

// Hands the changes and charges over together and picks the answer for the command's own spool.
CoreResult<Supervisor::Ruling> Supervisor::written(LedgerWrite write, const SpoolId& named) {
  auto applied = stores_.filament->apply_spool_changes(std::move(write.mutations),
                                                       std::move(write.charges), {}, {});
  if (!applied) {
    // Only a constraint becomes a refusal, which is then recorded as an event; other failures go
    // out as core errors.
    if (const auto* refused = std::get_if<StoreError::Constraint>(&applied.error().cause)) {
      return Ruling(refuse_with(fmt::format("the ledger refused the change on {}", refused->name)));
    }
    return core_error(applied);
  }
  SpoolCommandOutcome outcome{std::nullopt, std::move(applied->events), PolicyDecision::accepted()};
  // A load over another spool changes two records, but only the named one is shown. If it is not
  // among those returned, the outcome has no spool.
  for (auto& spool : applied->spools) {
    if (spool.id == named) outcome.spool = std::move(spool);
  }
  return Ruling(std::move(outcome));
}

// A refusal is returned only once its event is appended; if reading the spool or appending fails,
// the caller gets a core error instead.
CoreResult<SpoolCommandOutcome> Supervisor::refuse(const SpoolCommand& command,
                                                   RejectionReason reason,
                                                   const std::optional<PrintId>& print) {
  const EventSource source = actions::source_of(command.actor());
  std::optional<SpoolRecord> spool;
  if (const auto named = command.spool_id()) {
    auto stored = stores_.filament->spool(*named);
    if (!stored) return core_error(stored);
    // Still empty for an id the store does not know, so a command naming one is recorded as well.
    spool = std::move(*stored);
  }
  auto decision = PolicyDecision::rejected(std::move(reason));
  // The decision goes into both the event and the outcome, so it is not moved until the return.
  auto draft = draft_of(print, source, SpoolCommandRejectedPayload{command, decision});
  if (!draft) return std::unexpected(draft.error());
  // Appended through the event store, since a refusal changes nothing on the ledger.
  auto appended = stores_.event->append_event(*draft);
  if (!appended) return core_error(appended);
  return SpoolCommandOutcome{std::move(spool), {std::move(*appended)}, std::move(decision)};
}

}  // namespace halvora
