// The session store: the one supervision session of each print.
#include <fmt/format.h>

#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-store-sqlite/values.h"

namespace halvora {

namespace values = sqlite::values;

// A print has at most one session row, keyed by print_id, so a second put replaces every other
// column of the first. Nothing is merged: a session without a closing instant or reason also
// clears the ones stored before.
StoreResult<void> SqliteStore::put_session(const SupervisionSession& session) {
  const std::string print_id = session.print_id.to_string();
  // An absent closing instant stays absent and is stored as NULL.
  auto closed_at = session.closed_at.transform([](Timestamp t) { return t.to_fixed_string(); });
  return on_connection([&](sqlite::Connection& connection) -> StoreResult<void> {
    auto ran = connection.run(
        "INSERT INTO sessions (print_id, session_name, harness_identity, created_at, "
        "last_turn_at, closed_at, close_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT(print_id) DO UPDATE SET session_name = excluded.session_name, "
        "harness_identity = excluded.harness_identity, created_at = excluded.created_at, "
        "last_turn_at = excluded.last_turn_at, closed_at = excluded.closed_at, "
        "close_reason = excluded.close_reason",
        print_id, session.session_name, session.harness_identity,
        session.created_at.to_fixed_string(), session.last_turn_at.to_fixed_string(), closed_at,
        session.close_reason);
    if (!ran) {
      // A session needs its print to exist; passing the column, parent table and id lets the
      // failure be reported as a constraint on sessions.print_id.
      return std::unexpected(
          refusal(connection, ran.error(), {{"sessions.print_id", ParentTable::kPrints, print_id}}));
    }
    return {};
  });
}

// Gives an empty optional both for a print without a session and for an id that no print has.
StoreResult<std::optional<SupervisionSession>> SqliteStore::session(PrintId print_id) {
  static const std::string& kSql =
      *new std::string(fmt::format("{} WHERE print_id = ?1", sqlite::rows::kSessionColumns));
  return on_connection([&](sqlite::Connection& connection) {
    return sqlite::rows::first_row(connection, kSql, &sqlite::rows::session_from_row,
                                   print_id.to_string());
  });
}

}  // namespace halvora
