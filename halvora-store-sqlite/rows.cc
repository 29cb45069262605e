/*
 * Turns rows of the store's SQLite queries into records, and supplies the events SELECT and a
 * check that a print exists. Columns are addressed by position, so each reader depends on the
 * order in which its query selects them. The caller steps the statement onto a row first, as
 * `next` and `all` do; no reader steps it. A typical reader parses its columns into separate
 * results, returns an error if one failed, and only then dereferences them and moves the parts
 * into the record. The two event readers share one template and differ in how they read the body.
 */
#include "halvora-store-sqlite/rows.h"

#include <fmt/format.h>

#include <limits>

#include "halvora-store-sqlite/values.h"

namespace halvora::sqlite::rows {

using values::first_failure;

// Gives the bare error, not a result, so a caller wraps it in `std::unexpected` as `require_print`
// does.
StoreError no_print(PrintId id) { return values::not_found(fmt::format("print {}", id.to_string())); }

StoreResult<void> require_print(Connection& connection, PrintId id) {
  // Only whether a row comes back matters; the selected 1 is never read.
  auto select = connection.query("SELECT 1 FROM prints WHERE id = ?1", id.to_string());
  // A failed query has no statement to step, so its error is carried into `found`; the one check
  // below then covers a failure to query and a failure to step alike.
  auto found = select ? select->step() : Result<bool>(std::unexpected(select.error()));
  if (!found) return std::unexpected(values::database_error(found.error()));
  // A step that succeeds but yields no row means the id is not stored, which is reported as not
  // found and kept apart from a database error.
  if (!*found) return std::unexpected(no_print(id));
  return {};
}

// The NOT EXISTS keeps an image only if no other image of the event comes before it, comparing
// `fetched_at` first and `id` on a tie. With images (10, b), (10, a) and (12, c), only (10, a) is
// joined. The test sits in the ON clause, not in a WHERE, so an event without images keeps its
// row. `source` is spliced in as SQL text, not bound, so a subquery must bring its own
// parentheses.
std::string event_columns_of(std::string_view source) {
  return fmt::format(
      "SELECT e.id, e.print_id, e.source, e.received_at, e.payload, e.raw, i.id, i.sha256 "
      "FROM {} e LEFT JOIN images i ON i.event_id = e.id AND NOT EXISTS (SELECT 1 FROM images f "
      "WHERE f.event_id = e.id AND (f.fetched_at, f.id) < (i.fetched_at, i.id))",
      source);
}

const std::string& event_columns() {
  // A local static is initialised once even when threads arrive together, and the reference handed
  // out stays valid for the rest of the program.
  static const std::string columns = event_columns_of("events");
  return columns;
}

namespace {

// The columns of `event_columns()`, the body's (column 4) read by `read_body`,
// handed to `make` in the record's order; else the first failure in column order.
// `make` takes the parts where they lie and builds the result in place: every
// stored row comes through here, and each move of its parts counts.
template <class Record, class ReadBody, class Make>
StoreResult<Record> event_of_row(const Statement& row, ReadBody read_body, Make make) {
  // Columns 6 and 7 come from the LEFT JOIN and are NULL when the event has no image, hence the
  // optional readers.
  auto image_id = values::parsed_option<ImageId>(row, 6);
  auto image_sha256 = values::text_option(row, 7);
  auto id = values::parsed<EventId>(row, 0);
  auto print_id = values::parsed_option<PrintId>(row, 1);
  auto source = values::text(row, 2);
  auto received_at = values::parsed<Timestamp>(row, 3);
  auto body = read_body(row);
  auto raw = values::blob_option(row, 5);
  // Past this check all eight results hold values, which the dereferences and moves below rely on.
  if (auto failed = first_failure(image_id, image_sha256, id, print_id, source, received_at, body,
                                  raw)) {
    return std::unexpected(std::move(*failed));
  }
  std::optional<ImageRef> image;
  // The first `*` opens the result and the second the optional inside it. An image is attached
  // only when both its id and its digest are present; otherwise `image` stays empty.
  if (*image_id && *image_sha256) image = ImageRef{**image_id, std::move(**image_sha256)};
  // The argument order here is the parameter order of both `make` lambdas, so a change to it must
  // be made in all three places. `transform` wraps the bytes when the blob is there and leaves a
  // NULL one as none.
  return make(*id, *print_id, std::move(*source), *received_at, std::move(image),
              std::move(*body), std::move(*raw).transform([](std::vector<std::uint8_t>&& bytes) {
                return RawBytes(std::move(bytes));
              }));
}

}  // namespace

StoreResult<EventRecord> event_from_row(const Statement& row) {
  return event_of_row<EventRecord>(
      row,
      [](const Statement& r) {
        return values::read_text_column<EventBody>(r, 4, &EventBody::from_text);
      },
      [](EventId id, std::optional<PrintId> print_id, std::string&& source, Timestamp received_at,
         std::optional<ImageRef>&& image, EventBody&& body, std::optional<RawBytes>&& raw) {
        // `std::in_place` constructs the record inside the result itself, so no finished record
        // has to be moved into it afterwards.
        return StoreResult<EventRecord>(std::in_place, id, print_id, std::move(source),
                                        received_at, std::move(image), std::move(body),
                                        std::move(raw));
      });
}

// The body reader yields a kind and a payload together, and the lambda below hands them to the
// record as two separate parts.
StoreResult<EventText> event_text_from_row(const Statement& row) {
  return event_of_row<EventText>(
      row,
      [](const Statement& r) {
        return values::read_text_column<EventText::Body>(r, 4, &EventText::body_from_text);
      },
      [](EventId id, std::optional<PrintId> print_id, std::string&& source, Timestamp received_at,
         std::optional<ImageRef>&& image, EventText::Body&& body, std::optional<RawBytes>&& raw) {
        return StoreResult<EventText>(std::in_place, id, print_id, std::move(source), received_at,
                                      std::move(image), std::move(body.kind),
                                      std::move(body.payload), std::move(raw));
      });
}

// Columns 6 and 7 come from the LEFT JOIN on `executions`, so an action with no execution row
// still reads, with `executed_at` and `outcome` empty. Columns 2 to 4 are gathered into the nested
// `ActionRequest` and not kept side by side in the record.
StoreResult<ActionRecord> action_from_row(const Statement& row) {
  auto id = values::parsed<ActionId>(row, 0);
  auto print_id = values::parsed<PrintId>(row, 1);
  auto action = values::from_json<PrintAction>(row, 2);
  auto actor = values::from_json<Actor>(row, 3);
  auto requested_at = values::parsed<Timestamp>(row, 4);
  auto decision = values::from_json<PolicyDecision>(row, 5);
  auto executed_at = values::parsed_option<Timestamp>(row, 6);
  auto outcome = values::from_json_option<ExecutionOutcome>(row, 7);
  if (auto failed = first_failure(id, print_id, action, actor, requested_at, decision,
                                  executed_at, outcome)) {
    return std::unexpected(std::move(*failed));
  }
  return ActionRecord{*id,
                      *print_id,
                      ActionRequest{std::move(*action), std::move(*actor), *requested_at},
                      std::move(*decision),
                      *executed_at,
                      std::move(*outcome)};
}

// Only `prior_value` and `restored_at` go through optional readers, so an intervention without
// either still reads as a record. `outcome` goes through the plain JSON reader, unlike an action's
// outcome.
StoreResult<Intervention> intervention_from_row(const Statement& row) {
  auto id = values::parsed<InterventionId>(row, 0);
  auto print_id = values::parsed<PrintId>(row, 1);
  auto action_id = values::parsed<ActionId>(row, 2);
  auto adjustable = values::parsed<Adjustable>(row, 3);
  auto prior_value = values::real_option(row, 4);
  auto applied_value = values::real(row, 5);
  auto applied_at = values::parsed<Timestamp>(row, 6);
  auto expires_at = values::parsed<Timestamp>(row, 7);
  auto restored_at = values::parsed_option<Timestamp>(row, 8);
  auto outcome = values::from_json<InterventionOutcome>(row, 9);
  if (auto failed = first_failure(id, print_id, action_id, adjustable, prior_value, applied_value,
                                  applied_at, expires_at, restored_at, outcome)) {
    return std::unexpected(std::move(*failed));
  }
  return Intervention{*id,          *print_id,    *action_id,   *adjustable,  *prior_value,
                      *applied_value, *applied_at, *expires_at, *restored_at,
                      std::move(*outcome)};
}

StoreResult<SpoolRecord> spool_from_row(const Statement& row) {
  auto id = values::parsed<SpoolId>(row, 0);
  auto name = values::text(row, 1);
  auto material = values::text(row, 2);
  auto color = values::text_option(row, 3);
  auto diameter_mm = values::real(row, 4);
  auto density_g_cm3 = values::real(row, 5);
  auto initial_g = values::real(row, 6);
  auto remaining_g = values::real(row, 7);
  auto tare_g = values::real_option(row, 8);
  auto loaded_on_tool = values::integer_option(row, 9);
  auto trust = values::from_json<SpoolTrust>(row, 10);
  auto registered_at = values::parsed<Timestamp>(row, 11);
  auto updated_at = values::parsed<Timestamp>(row, 12);
  auto retired_at = values::parsed_option<Timestamp>(row, 13);
  if (auto failed = first_failure(id, name, material, color, diameter_mm, density_g_cm3, initial_g,
                                  remaining_g, tare_g, loaded_on_tool, trust, registered_at,
                                  updated_at, retired_at)) {
    return std::unexpected(std::move(*failed));
  }
  // The initialisers are positional, and diameter, density, initial and remaining grams all come
  // from the same `real` reader. Swapping two of them would still compile, so keep this order in
  // step with the record's fields.
  return SpoolRecord{*id,         std::move(*name), std::move(*material), std::move(*color),
                     *diameter_mm, *density_g_cm3,   *initial_g,           *remaining_g,
                     *tare_g,      *loaded_on_tool,  std::move(*trust),    *registered_at,
                     *updated_at,  *retired_at};
}

StoreResult<ChargeRecord> charge_from_row(const Statement& row) {
  auto key_text = values::text(row, 0);
  // The key is built from this text, so a failed read has to return before the parse below.
  if (!key_text) return std::unexpected(std::move(key_text.error()));
  auto key = ChargeKey::from_canonical(*key_text);
  if (!key) {
    // A key that does not parse is reported as a failure of column 0 with the stored text quoted,
    // so the bad row can be recognised from the message.
    return std::unexpected(values::column_failure(
        row, 0, fmt::format("{} is no charge key's canonical spelling", *key_text)));
  }
  auto tool = values::integer(row, 1);
  auto print_id = values::parsed_option<PrintId>(row, 2);
  auto spool_id = values::parsed_option<SpoolId>(row, 3);
  auto length_mm = values::real(row, 4);
  auto grams = values::real_option(row, 5);
  auto charged_at = values::parsed<Timestamp>(row, 6);
  auto event_id = values::parsed<EventId>(row, 7);
  if (auto failed =
          first_failure(tool, print_id, spool_id, length_mm, grams, charged_at, event_id)) {
    return std::unexpected(std::move(*failed));
  }
  return ChargeRecord{std::move(*key), *tool,       *print_id, *spool_id,
                      *length_mm,      *grams,      *charged_at, *event_id};
}

StoreResult<FileTally> tally_from_row(const Statement& row) {
  auto generation = values::integer(row, 2);
  // The range is checked before the cast to 32 bits further down, which would wrap silently:
  // 4294967296 would become 0 and -1 would become 4294967295. A generation that failed to read
  // skips this test and is caught by `first_failure`.
  if (generation && (*generation < 0 || *generation > std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(values::column_failure(
        row, 2, fmt::format("integer {} out of range for a generation", *generation)));
  }
  auto file_name = values::text(row, 0);
  auto origin = values::text(row, 1);
  auto successes = values::integer(row, 3);
  auto failures = values::integer(row, 4);
  auto observed_at = values::parsed<Timestamp>(row, 5);
  if (auto failed = first_failure(generation, file_name, origin, successes, failures, observed_at)) {
    return std::unexpected(std::move(*failed));
  }
  return FileTally{std::move(*file_name), std::move(*origin),
                   static_cast<std::uint32_t>(*generation), *successes, *failures, *observed_at};
}

StoreResult<PrintSettlement> settlement_from_row(const Statement& row) {
  auto settled_at = values::parsed<Timestamp>(row, 0);
  auto outcome = values::from_tag(row, 1, &read_print_outcome);
  if (auto failed = first_failure(settled_at, outcome)) return std::unexpected(std::move(*failed));
  return PrintSettlement{*settled_at, *outcome};
}

// `size_bytes` may be NULL, which gives a position whose file size is not known.
StoreResult<FilePosition> position_from_row(const Statement& row) {
  auto bytes = values::integer(row, 0);
  auto size_bytes = values::integer_option(row, 1);
  auto observed_at = values::parsed<Timestamp>(row, 2);
  if (auto failed = first_failure(bytes, size_bytes, observed_at)) {
    return std::unexpected(std::move(*failed));
  }
  return FilePosition{*bytes, *size_bytes, *observed_at};
}

// With a single column there is nothing to combine, so the JSON reader's result, value or error,
// is returned as it is.
StoreResult<PendingCharge> pending_from_row(const Statement& row) {
  return values::from_json<PendingCharge>(row, 0);
}

StoreResult<PrintRecord> print_from_row(const Statement& row) {
  auto id = values::parsed<PrintId>(row, 0);
  auto provider_print_id = values::integer_option(row, 1);
  auto file_name = values::text_option(row, 2);
  auto state = values::from_json<PrinterState>(row, 3);
  auto opened_at = values::parsed<Timestamp>(row, 4);
  auto ended_at = values::parsed_option<Timestamp>(row, 5);
  auto end_reason = values::text_option(row, 6);
  auto narrowings = values::from_json(row, 7, &read_list<ManifestNarrowing>);
  auto job_started_at = values::parsed_option<Timestamp>(row, 8);
  auto job_print_time_s = values::integer_option(row, 9);
  // The outcome starts as a success holding none. The subquery in `kPrintColumns` gives NULL for a
  // print without a settlement, and the tag is read only when the column is not NULL. An
  // unreadable tag replaces the empty success with its error, which the check below picks up.
  StoreResult<std::optional<PrintOutcome>> outcome = std::optional<PrintOutcome>();
  if (!row.is_null(10)) outcome = values::from_tag(row, 10, &read_print_outcome);
  if (auto failed = first_failure(id, provider_print_id, file_name, state, opened_at, ended_at,
                                  end_reason, narrowings, job_started_at, job_print_time_s, outcome)) {
    return std::unexpected(std::move(*failed));
  }
  // The record's order is not the column order: `job_started_at` and `job_print_time_s`, columns 8
  // and 9, come before `ended_at`, column 5.
  return PrintRecord{*id,
                     *provider_print_id,
                     std::move(*file_name),
                     std::move(*state),
                     *opened_at,
                     *job_started_at,
                     *job_print_time_s,
                     *ended_at,
                     std::move(*end_reason),
                     std::move(*narrowings),
                     *outcome};
}

// `closed_at` and `close_reason` are read independently, and nothing here requires that both be
// set or both be empty.
StoreResult<SupervisionSession> session_from_row(const Statement& row) {
  auto print_id = values::parsed<PrintId>(row, 0);
  auto session_name = values::text(row, 1);
  auto harness_identity = values::text(row, 2);
  auto created_at = values::parsed<Timestamp>(row, 3);
  auto last_turn_at = values::parsed<Timestamp>(row, 4);
  auto closed_at = values::parsed_option<Timestamp>(row, 5);
  auto close_reason = values::text_option(row, 6);
  if (auto failed = first_failure(print_id, session_name, harness_identity, created_at,
                                  last_turn_at, closed_at, close_reason)) {
    return std::unexpected(std::move(*failed));
  }
  return SupervisionSession{*print_id,   std::move(*session_name), std::move(*harness_identity),
                            *created_at, *last_turn_at,            *closed_at,
                            std::move(*close_reason)};
}

// Only the row is read: `byte_len`, `sha256` and `relative_path` are passed on as stored, without
// opening the image file or comparing them with it.
StoreResult<ImageRecord> image_from_row(const Statement& row) {
  auto id = values::parsed<ImageId>(row, 0);
  auto print_id = values::parsed<PrintId>(row, 1);
  auto event_id = values::parsed<EventId>(row, 2);
  auto source_url = values::text_option(row, 3);
  auto fetched_at = values::parsed<Timestamp>(row, 4);
  auto content_type = values::text(row, 5);
  auto byte_len = values::integer(row, 6);
  auto sha256 = values::text(row, 7);
  auto relative_path = values::text(row, 8);
  if (auto failed = first_failure(id, print_id, event_id, source_url, fetched_at, content_type,
                                  byte_len, sha256, relative_path)) {
    return std::unexpected(std::move(*failed));
  }
  return ImageRecord{*id,          *print_id,         *event_id,
                     std::move(*source_url), *fetched_at, std::move(*content_type),
                     *byte_len,    std::move(*sha256), std::move(*relative_path)};
}

}  // namespace halvora::sqlite::rows
