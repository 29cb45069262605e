/*
 * Turns print records into JSON and reads back the list of manifest narrowings kept as text.
 * `to_json` takes its `state` from `state_json`, so the two agree on what an ended print is
 * called.
 */
#include "halvora-core/records/print.h"

#include "halvora-types/contract.h"

namespace halvora {
namespace {

// The reader is handed a member's index in `kNarrowingFields`, so these enumerators must keep the
// same order as that table.
enum NarrowingMember { kAdjustable, kRequested, kApplied };
constexpr codec::Field kNarrowingFields[] = {{"adjustable"}, {"requested"}, {"applied"}};
constexpr codec::RecordShape kNarrowingShape{"struct ManifestNarrowing", kNarrowingFields};

}  // namespace

codec::Node ManifestNarrowing::to_json() const {
  return codec::Node::object()
      .add("adjustable", adjustable.to_json())
      .add("requested", requested.to_json())
      .add("applied", applied.to_json());
}

codec::Read<ManifestNarrowing> ManifestNarrowing::read(codec::Source& source) {
  std::optional<Adjustable> adjustable;
  Range requested;
  Range applied;
  auto done = source.record(kNarrowingShape, [&](std::size_t field, codec::Source& value) {
    switch (field) {
      case kAdjustable: return codec::assign(adjustable, Adjustable::read(value));
      case kRequested: return codec::assign(requested, Range::read(value));
      default: return codec::assign(applied, Range::read(value));
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // The dereference relies on the record reader refusing an object without `adjustable`; past the
  // check above, all three members have been filled.
  return ManifestNarrowing{*adjustable, requested, applied};
}

codec::Read<std::vector<ManifestNarrowing>> narrowings_from_text(std::string_view text) {
  return codec::from_text(text, &read_list<ManifestNarrowing>);
}

codec::Node PrintRecord::state_json() const {
  // Qualified because the member `to_json` hides the free functions of that name inside the class.
  if (ended_at && outcome) return halvora::to_json(*outcome);
  return state.to_json();
}

codec::Node PrintRecord::to_json() const {
  codec::Node node = codec::Node::object().add("id", id.to_json());
  if (provider_print_id) node.add("provider_print_id", *provider_print_id);
  if (file_name) node.add("file_name", *file_name);
  node.add("state", state_json());
  // Needs the same two conditions as `state_json`, so `outcome` appears exactly when `state`
  // carries the outcome's word.
  if (ended_at && outcome) node.add("outcome", halvora::to_json(*outcome));
  node.add("opened_at", opened_at.to_json());
  if (job_started_at) node.add("job_started_at", job_started_at->to_json());
  if (job_print_time_s) node.add("job_print_time_s", *job_print_time_s);
  if (ended_at) node.add("ended_at", ended_at->to_json());
  if (end_reason) node.add("end_reason", *end_reason);
  return node.add("narrowings", list_to_json(narrowings));
}

}  // namespace halvora
