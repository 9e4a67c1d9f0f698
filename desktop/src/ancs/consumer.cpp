/*
 * Turns Notification Source events into attribute requests, and their replies into delivered
 * notifications. An Added or Modified event records the uid in pending_ and queues a NotifAttrs;
 * the caller takes requests with next_request, reports the write through written, and passes reply
 * bytes to handle_data_source. A whole reply goes to complete, which delivers at once if the app's
 * name can be settled, or else queues an AppAttrs whose outcome releases the notifications waiting
 * for it. slot_ holds the request awaiting its reply and keeps next_request from giving another
 * until a whole reply or expire clears it.
 */
#include "ancs/consumer.hpp"

#include <vector>

#include "ancs/feature.hpp"
#include "ancs/list.hpp"

namespace hl::ancs {

void Consumer::handle_notification_source(ByteView packet) {
  auto p = parse_notification_source(packet);
  if (!p || p->event_id > static_cast<std::uint8_t>(EventId::removed)) return;
  if (p->event_id == static_cast<std::uint8_t>(EventId::removed)) {
    // A request for this uid may stay queued or in flight; its reply then finds no pending entry
    // and is ignored by complete.
    pending_.erase(p->uid);
    remove_ancs_notification(ancs_, p->uid);
    return;
  }
  // Replaces the whole entry, so attributes gathered earlier have to be fetched again.
  pending_[p->uid] = PendingNotification{.event_id = p->event_id, .event_flags = p->event_flags,
                                         .category_id = p->category_id};
  enqueue_once(NotifAttrs{p->uid});
}

void Consumer::handle_data_source(ByteView bytes) {
  if (!slot_) return;
  slot_->reply.insert(slot_->reply.end(), bytes.begin(), bytes.end());
  // Parses the whole gathered reply again after each value; no result leaves the slot held for
  // more bytes or for expire.
  auto attributes = parse_data_source_response(slot_->request, slot_->reply);
  if (!attributes) return;
  // The request lives inside slot_, so it is moved out before the reset and stays valid for
  // complete.
  AncsRequest done = std::move(slot_->request);
  slot_.reset();
  complete(done, *attributes);
}

void Consumer::queue_action(std::uint32_t uid, std::uint8_t action_id) { queue_.push_back(Action{uid, action_id}); }

// The request taken is in neither queue_ nor slot_ until its outcome is reported, so call written
// before taking the next one.
std::optional<AncsRequest> Consumer::next_request() {
  if (slot_ || queue_.empty()) return std::nullopt;
  AncsRequest r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void Consumer::written(const AncsRequest& request, WriteOutcome outcome, Clock::time_point now) {
  switch (outcome) {
    case WriteOutcome::accepted:
      // An action gets no reply; putting it in the slot would block the queue until the deadline.
      if (!std::holds_alternative<Action>(request)) slot_ = InFlight{request, {}, now + reply_timeout_};
      break;
    case WriteOutcome::refused:
      abandon(request);
      break;
    case WriteOutcome::failed:
      // Dropped: a notification keeps waiting for a later event of its uid,
      // an app's waiting notifications for the app's next request.
      break;
  }
}

std::optional<AncsRequest> Consumer::expire(Clock::time_point now) {
  if (!slot_ || now < slot_->deadline) return std::nullopt;
  AncsRequest r = std::move(slot_->request);
  slot_.reset();
  abandon(r);
  return r;
}

bool Consumer::queued_or_in_flight(const AncsRequest& request) const {
  if (slot_ && slot_->request == request) return true;
  for (const auto& q : queue_)
    if (q == request) return true;
  return false;
}

void Consumer::enqueue_once(AncsRequest request) {
  if (!queued_or_in_flight(request)) queue_.push_back(std::move(request));
}

void Consumer::complete(const AncsRequest& request, const AttributeMap& a) {
  auto text = [&](std::uint8_t id) {
    auto it = a.find(id);
    return it == a.end() ? std::string() : it->second;
  };
  // Absent and empty both give none, whereas text gives an empty string for both.
  auto option = [&](std::uint8_t id) -> std::optional<std::string> {
    auto it = a.find(id);
    if (it == a.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  if (const auto* n = std::get_if<NotifAttrs>(&request)) {
    auto it = pending_.find(n->uid);
    if (it == pending_.end()) return;  // removed meanwhile
    PendingNotification& p = it->second;
    p.app_id = text(0);
    p.title = text(1);
    p.subtitle = text(2);
    p.message = text(3);
    p.date = option(5);
    p.positive_action_label = option(6);
    p.negative_action_label = option(7);
    resolve_app_name(n->uid);
  } else if (const auto* app = std::get_if<AppAttrs>(&request)) {
    std::string name = text(0);
    if (name.empty()) name = fallback_app_name(app->app_id);
    // Recorded before delivery, so later notifications of this app find the name in
    // resolve_app_name.
    ancs_.ANCS_APP_NAMES.update([&](auto& names) { names[app->app_id] = name; });
    deliver_waiting(app->app_id, name);
  }
}

// An Action matches neither branch: nothing waits on it, so nothing is undone.
void Consumer::abandon(const AncsRequest& request) {
  if (const auto* n = std::get_if<NotifAttrs>(&request)) {
    pending_.erase(n->uid);
  } else if (const auto* app = std::get_if<AppAttrs>(&request)) {
    // The fallback stands for the app for the rest of the run, so it is not asked again.
    std::string name = fallback_app_name(app->app_id);
    ancs_.ANCS_APP_NAMES.update([&](auto& names) { names[app->app_id] = name; });
    deliver_waiting(app->app_id, name);
  }
}

void Consumer::resolve_app_name(std::uint32_t uid) {
  PendingNotification& p = pending_.at(uid);
  if (auto known = known_app_name(p.app_id)) {
    deliver_ancs_notification(ancs_, uid, std::string(*known), pending_);
    return;
  }
  auto learned = ancs_.ANCS_APP_NAMES.read([&](const auto& names) -> std::optional<std::string> {
    auto it = names.find(p.app_id);
    if (it == names.end()) return std::nullopt;
    return it->second;
  });
  if (learned) {
    deliver_ancs_notification(ancs_, uid, *learned, pending_);
  } else if (p.app_id.empty()) {
    deliver_ancs_notification(ancs_, uid, "iPhone", pending_);
  } else {
    // The mark is what deliver_waiting looks for; the app request itself may already be queued for
    // another notification.
    p.waiting_for_app_name = true;
    enqueue_once(AppAttrs{p.app_id});
  }
}

void Consumer::deliver_waiting(const std::string& app_id, const std::string& name) {
  // Collects the uids first, because the delivery is handed pending_ itself and might change the
  // map during the loop.
  std::vector<std::uint32_t> uids;
  for (const auto& [uid, p] : pending_)
    if (p.waiting_for_app_name && p.app_id == app_id) uids.push_back(uid);
  for (auto uid : uids) deliver_ancs_notification(ancs_, uid, name, pending_);
}

}  // namespace hl::ancs
