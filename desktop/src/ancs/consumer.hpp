#pragma once

// The connected session's bookkeeping of Control Point requests, apart from
// the link: the pending notifications, the request queue and the one request
// in flight. The session feeds it the Notification Source and Data Source
// values and the outcome of every write; it delivers finished notifications to
// the list (ancs/list.hpp).
//
//   consumer.handle_notification_source(packet);
//   while (auto req = consumer.next_request()) { write it; consumer.written(*req, outcome, now); }

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ancs/pending.hpp"
#include "ancs/protocol.hpp"
#include "core/bytes.hpp"

namespace hl::ancs {

class AncsFeature;

// How a Control Point write ended.
enum class WriteOutcome {
  accepted,  // status Success
  refused,   // status ProtocolError: the phone does not know the uid, or the request
  failed,    // any other status, a platform error or a time-out: the request is dropped
};

class Consumer {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a written attribute request waits for its reply. Finished
  // notifications go to the feature's list; app names learned go to its
  // ANCS_APP_NAMES.
  explicit Consumer(AncsFeature& ancs, Clock::duration reply_timeout = std::chrono::seconds(6))
      : ancs_(ancs), reply_timeout_(reply_timeout) {}

  // One Notification Source value: Added/Modified queue an attribute request
  // (one per uid however many events come), Removed drops the uid here and
  // from the list.
  void handle_notification_source(ByteView packet);

  // One Data Source value: gathered into the reply of the request in flight
  // (dropped when none is), which completes once whole.
  void handle_data_source(ByteView bytes);

  // Dismiss (action id 1) or perform an action on a notification.
  void queue_action(std::uint32_t uid, std::uint8_t action_id);

  // The request to write next: the front of the queue, taken out; none while
  // a request is in flight or the queue is empty.
  std::optional<AncsRequest> next_request();

  // The outcome of writing `request` (the one next_request gave).
  void written(const AncsRequest& request, WriteOutcome outcome, Clock::time_point now);

  // Gives up the request in flight when its reply is overdue; returns it.
  std::optional<AncsRequest> expire(Clock::time_point now);

  bool in_flight() const { return slot_.has_value(); }
  const PendingMap& pending() const { return pending_; }
  const std::deque<AncsRequest>& queue() const { return queue_; }

 private:
  struct InFlight {
    AncsRequest request;
    Bytes reply;
    Clock::time_point deadline;
  };

  bool queued_or_in_flight(const AncsRequest& request) const;
  void enqueue_once(AncsRequest request);
  void complete(const AncsRequest& request, const AttributeMap& attributes);
  void abandon(const AncsRequest& request);
  void resolve_app_name(std::uint32_t uid);
  void deliver_waiting(const std::string& app_id, const std::string& name);

  AncsFeature& ancs_;
  Clock::duration reply_timeout_;
  PendingMap pending_;
  std::deque<AncsRequest> queue_;
  std::optional<InFlight> slot_;
};

}  // namespace hl::ancs
