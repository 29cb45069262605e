// The filament ledger's rules, run inside one open write transaction: charges
// debit their spools and settle the pending charge of their key, pending
// charges wait on their tool, spool changes follow the ledger's rules, and
// every event is appended on the same connection as the rows it announces,
// so both are committed or neither.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "halvora-core/store.h"
#include "halvora-store-sqlite/db.h"

namespace halvora::sqlite::ledger {

// Charges sort by tool, then segment (0 for a print run unobserved), then
// charge time, then key text; stable, each record's order computed once.
void sort_charges(std::vector<ChargeRecord>& charges);

// A print's stored settlement, on whatever transaction the connection is in.
StoreResult<std::optional<PrintSettlement>> settlement_on(Connection& connection, PrintId print_id);

// The storage steps of one open write transaction.
class Ledger {
 public:
  explicit Ledger(Connection& connection) : connection_(connection) {}

  StoreResult<bool> is_pending(const std::string& key);
  // NotFound unless the print is stored.
  StoreResult<void> require_print(PrintId id);
  StoreResult<std::optional<ChargeRecord>> charge(const std::string& key);
  StoreResult<std::optional<SpoolRecord>> spool(SpoolId id);
  StoreResult<std::optional<FileTally>> tally(const std::string& file_name,
                                              const std::string& origin);
  StoreResult<void> insert_charge(const ChargeRecord& charge);
  StoreResult<void> insert_pending(const PendingCharge& pending, const EventRecord& event);
  StoreResult<void> remove_pending(const std::string& key);
  StoreResult<void> insert_settlement(PrintId print_id, PrintOutcome outcome,
                                      const EventRecord& event);
  StoreResult<void> put_tally(const FileTally& tally);
  // Replaces the stored position only with one observed at the same instant or later.
  StoreResult<void> put_position(PrintId print_id, const FilePosition& position);
  StoreResult<EventRecord> append(const EventDraft& draft);
  StoreResult<std::optional<PrintSettlement>> settlement(PrintId print_id);

  // The insert or the update of a whole spool row; any constraint it meets
  // is the one spool per tool.
  enum class SpoolRow { kInsert, kUpdate };
  StoreResult<void> write_spool(SpoolRow how, const SpoolRecord& spool);

 private:
  Connection& connection_;
};

// The rules. Each gives the first error it meets; the caller rolls back.
StoreResult<RegisteredSpool> register_spool(Ledger& ledger, const NewSpool& spool,
                                            EventSource source, const Actor& actor,
                                            std::string reason);
StoreResult<SpoolWrite> apply_changes(Ledger& ledger, std::vector<SpoolMutation> mutations,
                                      std::vector<Charge> charges, std::vector<Pend> pends,
                                      const std::vector<EventDraft>& events);
StoreResult<Settlement> settle(Ledger& ledger, PrintId print_id, PrintOutcome outcome,
                               const EventDraft& settlement_event, std::vector<Charge> charges,
                               std::vector<Pend> pends, std::vector<SpoolMutation> mutations);
StoreResult<std::vector<EventRecord>> account(Ledger& ledger, const std::vector<FileTally>& tallies,
                                              std::vector<Charge> charges,
                                              std::vector<SpoolMutation> mutations,
                                              std::vector<EventDraft> events);

// Figures SQLite cannot keep (it stores NaN as NULL), refused before any
// write, naming the column that would hold them.
std::optional<StoreError> non_finite(const NewSpool& spool);
std::optional<StoreError> non_finite(const std::vector<SpoolMutation>& mutations,
                                     const std::vector<Charge>& charges,
                                     const std::vector<Pend>& pends);

}  // namespace halvora::sqlite::ledger
