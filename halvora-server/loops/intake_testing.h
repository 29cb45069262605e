// A supervisor over the real store, the in-memory printer and supervisor
// port, and a vision port that reads posts as the Obico adapter does; for
// the tests of the webhook intake and the observation loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvora-core/core_testing.h"
#include "halvora-server/http/gate_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-obico/vision.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-store-sqlite/scratch.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora_server::test_support {

using namespace std::chrono_literals;

// Every event appended through it, as the real store gave it back.
class RecordingEvents final : public halvora::EventStore {
 public:
  explicit RecordingEvents(std::shared_ptr<halvora::EventStore> store) : store_(std::move(store)) {}

  halvora::StoreResult<halvora::EventRecord> append_event(const halvora::EventDraft& draft) override {
    if (full) return std::unexpected(halvora::StoreError::full("no room left"));
    auto record = store_->append_event(draft);
    if (record) {
      std::lock_guard lock(mutex_);
      records_.push_back(*record);
    }
    return record;
  }
  halvora::StoreResult<std::vector<halvora::EventRecord>> append_events(
      std::span<const halvora::EventDraft> drafts) override {
    ++batch_writes;
    if (full) return std::unexpected(halvora::StoreError::full("no room left"));
    auto records = store_->append_events(drafts);
    if (records) {
      std::lock_guard lock(mutex_);
      records_.insert(records_.end(), records->begin(), records->end());
    }
    return records;
  }
  halvora::StoreResult<std::vector<halvora::EventRecord>> history(
      const halvora::HistoryQuery& query) override {
    return store_->history(query);
  }
  halvora::StoreResult<halvora::AuditPage> audit_page(halvora::PrintId print_id,
                                                      std::optional<halvora::EventId> after,
                                                      std::uint32_t limit) override {
    return store_->audit_page(std::move(print_id), std::move(after), limit);
  }

  std::vector<halvora::EventRecord> of_kind(std::string_view kind) const {
    std::lock_guard lock(mutex_);
    std::vector<halvora::EventRecord> found;
    for (const auto& record : records_) {
      if (record.body.kind.name() == kind) found.push_back(record);
    }
    return found;
  }

  // Calls of `append_events`.
  std::atomic<int> batch_writes = 0;
  // Every append is refused for want of room while it holds.
  std::atomic<bool> full = false;

 private:
  std::shared_ptr<halvora::EventStore> store_;
  mutable std::mutex mutex_;
  std::vector<halvora::EventRecord> records_;
};

// Reads posts with the Obico adapter; serves and counts images from the fake.
class ObicoReading final : public halvora::VisionPort {
 public:
  ObicoReading() : obico_(*halvora::obico::ObicoVision::make({})) {}

  halvora::VisionResult<halvora::NormalizedAlert> normalize(
      std::vector<std::uint8_t> body, std::optional<std::string> content_type) override {
    if (gate) gate->wait();
    return obico_.normalize(std::move(body), std::move(content_type));
  }
  halvora::VisionResult<halvora::FetchedImage> fetch_image(halvora::WebAddress address) override {
    ++fetches;
    if (fetch_gate) fetch_gate->wait();
    return images.fetch_image(std::move(address));
  }
  halvora::VisionResult<void> clear_detection(halvora::Detection detection) override {
    return images.clear_detection(detection);
  }

  halvora::FakeVision images;
  std::atomic<int> fetches = 0;
  // When set, every post waits here before it is read.
  std::shared_ptr<Gate> gate;
  // When set, every picture waits here before it is fetched.
  std::shared_ptr<Gate> fetch_gate;

 private:
  halvora::obico::ObicoVision obico_;
};

// Hands each turn an access that issues passes.
class Authority final : public halvora::TurnAuthority {
 public:
  halvora::OpenedTurn open(const halvora::PrintId&) override {
    auto access = std::make_shared<halvora::FakeTurnAccess>();
    return halvora::OpenedTurn(access, [access] { access->revoke(); });
  }
};

// The supervisor and everything it works on, printing "benchy.gcode".
class Bed {
 public:
  Bed() {
    auto stores = scratch.stores();
    events = std::make_shared<RecordingEvents>(stores.event);
    stores.event = events;
    auto config = halvora::test_support::road_config();
    supervisor = halvora::Supervisor::create(std::move(config), printer, stores, vision, agent,
                                             std::make_shared<halvora::SystemClock>());
    supervisor->install_turn_authority(std::make_shared<Authority>());
    printer->set_state(halvora::PrinterState::printing());
    printer->set_job(halvora::JobSnapshot{.file_name = "benchy.gcode",
                                          .state = halvora::PrinterState::printing()});
  }
  // The expiry thread ends before the store goes.
  ~Bed() { halvora::test_support::let_go(supervisor); }

  halvora::ScratchStore scratch;
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<halvora::FakePrinter> printer = std::make_shared<halvora::FakePrinter>();
  std::shared_ptr<ObicoReading> vision = std::make_shared<ObicoReading>();
  std::shared_ptr<halvora::FakeSupervisor> agent = std::make_shared<halvora::FakeSupervisor>();
  std::shared_ptr<halvora::Supervisor> supervisor;
};

}  // namespace halvora_server::test_support
