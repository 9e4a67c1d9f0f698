/*
 * Keeps a link to one bonded phone going until something ends the session. run() connects, and
 * hands each live link to connected(), which takes one event, command or tick at a time. The
 * Consumer turns these into requests, and send() writes them to the phone. From connected() and
 * from the wait between attempts, an empty outcome means try again, while one with a value ends
 * the session. The failure count and the hint live in the Session, so they carry over from one
 * attempt to the next.
 */
#include "ancs/session.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "ancs/consumer.hpp"
#include "ancs/feature.hpp"
#include "ancs/link.hpp"
#include "ancs/list.hpp"
#include "ancs/protocol.hpp"
#include "ancs/status.hpp"
#include "logging/console.hpp"

namespace hl::ancs {

const std::string_view kShareNotificationsHint =
    "The iPhone is in reach but isn't sharing notifications yet. On the iPhone: Settings \xE2\x86\x92 Bluetooth "
    "\xE2\x86\x92 tap \xE2\x93\x98 next to this PC \xE2\x86\x92 turn ON \"Share System Notifications\". If there's no "
    "such switch, click Forget here, remove the entry there too, and pair again.";

const std::string_view kUnauthenticatedBondNote =
    "Paired without authentication: no pairing code was compared, so this link is encrypted but not authenticated. "
    "Forget the phone and pair again to secure it.";

namespace {

constexpr double kRetrySeconds = 5;
constexpr double kTickSeconds = 1;
constexpr double kReplySeconds = 6;
// Whole seconds, unlike the others, because await_platform() takes an int and puts it in its
// time-out text.
constexpr int kWriteSeconds = 20;

using Tag = AncsCommandTag;

// The outcome a command ends the session with, or none.
std::optional<SessionOutcome> ending(const AncsCommand& c, bool resync_ends) {
  switch (c.tag) {
    case Tag::disable: return SessionOutcome::disabled;
    case Tag::forget: return SessionOutcome::forget;
    case Tag::pause: return SessionOutcome::paused;
    // Depends on the caller: just before a connection attempt a resync asks for nothing new, as
    // the attempt starts anyway.
    case Tag::resync:
      if (resync_ends) return SessionOutcome::resync;
      return std::nullopt;
    default: return std::nullopt;
  }
}

class Session {
 public:
  Session(Runtime& rt, AncsFeature& ancs, std::uint64_t address, AncsConfig& config,
          CommandChannel::Receiver& commands)
      : rt_(rt), ancs_(ancs), address_(address), config_(config), commands_(commands) {}

  asio::awaitable<SessionOutcome> run() {
    for (;;) {
      // Commands queued already.
      for (;;) {
        // Commands that don't end the session are dropped here, so a dismiss sent while the phone
        // was away isn't carried out later. A closed channel only leaves this inner loop; the
        // later waits turn it into disabled.
        auto got = commands_.try_recv();
        if (!std::holds_alternative<AncsCommand>(got)) break;
        if (auto end = ending(std::get<AncsCommand>(got), /*resync_ends=*/false)) co_return *end;
      }
      set_ancs_status(ancs_, first_attempt_ ? "connecting" : "reconnecting", true, true, display_name(), shown_message());
      // Each attempt gets its own channel, so events left over from an earlier link can't be taken
      // for events of this one.
      auto [tx, rx] = EventChannel::make(rt_.notifier());
      auto link = co_await ancs_connect_and_subscribe(rt_, address_, tx);
      if (!link) {
        if (link.error() == kBondRemoved) {
          ancs_log("bond removed externally - dropping saved pairing, back to setup");
          co_return SessionOutcome::pairing_lost;
        }
        ++failures_;
        // Logs the very first attempt and then the 5th, 10th and so on, since a phone out of reach
        // fails again every few seconds.
        if (first_attempt_ || failures_ % 5 == 0)
          ancs_log("connect attempt " + std::to_string(failures_) + " failed: " + link.error());
        first_attempt_ = false;
        // Takes four failures in a row of whatever kind, the latest saying that the service is
        // hidden; failures 1 to 3 show no hint. The status is set again because the one at the top
        // of the loop went out without it.
        if (link.error() == kAncsHidden && failures_ > 3 && !message_) {
          message_ = std::string(kShareNotificationsHint);
          set_ancs_status(ancs_, "reconnecting", true, true, display_name(), shown_message());
        }
        if (auto end = co_await wait_before_retry()) co_return *end;
        continue;
      }
      if (auto end = co_await connected(*link, tx, rx)) co_return *end;
      // Link lost: at once to the next attempt.
    }
  }

 private:
  std::optional<std::string> display_name() const { return phone_display_name(config_.device_name); }

  // The hint, else the note on an unauthenticated bond.
  std::optional<std::string> shown_message() const {
    if (message_) return message_;
    if (config_.bond_unauthenticated.value_or(false)) return std::string(kUnauthenticatedBondNote);
    return std::nullopt;
  }

  asio::awaitable<std::optional<SessionOutcome>> wait_before_retry() {
    // Set once, before the loop, so a stream of other commands can't stretch the wait. Those
    // commands are dropped.
    auto deadline = Clock::now() + rt_.scaled(kRetrySeconds);
    for (;;) {
      auto got = co_await receive_until<AncsCommand>(rt_, commands_, deadline);
      if (std::holds_alternative<std::monostate>(got.item)) co_return std::nullopt;
      if (std::holds_alternative<ChannelClosed>(got.item)) co_return SessionOutcome::disabled;
      if (auto end = ending(std::get<AncsCommand>(got.item), /*resync_ends=*/true)) co_return end;
    }
  }

  // The connected loop; none when the link was lost.
  asio::awaitable<std::optional<SessionOutcome>> connected(AncsLink& link, EventChannel::Sender& tx,
                                                           EventChannel::Receiver& rx) {
    // Both belong to one run of failures: after the next drop the count starts from 0 and the hint
    // needs four failures again.
    failures_ = 0;
    message_.reset();
    ancs_log("session established - subscriptions live");
    if (auto name = link.device->name()) {
      auto n = phone_display_name(*name);
      // Saves only a name that differs from the stored one, so an ordinary reconnect doesn't write
      // the configuration again.
      if (n && !n->empty() && n != config_.device_name) {
        config_.device_name = *n;
        save_ancs_config(config_);
      }
    }
    set_ancs_status(ancs_, "connected", true, true, display_name(), shown_message());

    Consumer consumer(ancs_, rt_.scaled(kReplySeconds));
    auto next_tick = Clock::now() + rt_.scaled(kTickSeconds);
    std::optional<SessionOutcome> outcome;
    bool lost = false;

    while (!outcome && !lost) {
      // Whichever source is ready; several at once: one picked at random.
      std::array<int, 3> order{0, 1, 2};
      // A round handles one source only, so with a fixed order a busy first source could keep the
      // others waiting. A source with nothing ready passes the turn to the next in the shuffled
      // order.
      std::shuffle(order.begin(), order.end(), rt_.rng());
      bool handled = false;
      for (int source : order) {
        if (source == 0) {
          auto got = rx.try_recv();
          if (std::holds_alternative<std::monostate>(got)) continue;
          handled = true;
          if (std::holds_alternative<ChannelClosed>(got)) {
            lost = true;
          } else {
            lost = handle_event(std::get<SessionEvent>(got), consumer);
          }
        } else if (source == 1) {
          auto got = commands_.try_recv();
          if (std::holds_alternative<std::monostate>(got)) continue;
          handled = true;
          if (std::holds_alternative<ChannelClosed>(got)) {
            outcome = SessionOutcome::disabled;
          } else {
            outcome = handle_command(std::get<AncsCommand>(got), consumer);
          }
        } else {
          auto now = Clock::now();
          if (now < next_tick) continue;
          handled = true;
          // After a hold-up of 3.5 s one tick is handled at once and the next comes a full second
          // later, not three in a row.
          next_tick = now + rt_.scaled(kTickSeconds);  // missed ticks are skipped
          if (auto expired = consumer.expire(now))
            err_line("⚠️ ANCS: attribute fetch timed out (" + debug_form(*expired) + ")");
        }
        break;
      }
      if (outcome || lost) break;
      if (handled) {
        // Whatever was handled may have queued a request or ended the one in flight, so sending is
        // tried each time. The next round then starts without a wait, which empties the sources
        // before the loop suspends.
        co_await send(link, consumer);
        continue;
      }
      // Reached only when no source had anything. The next tick bounds the wait, so an overdue
      // fetch is noticed even if nothing arrives.
      co_await rt_.wait_for_news(next_tick);
    }

    // Teardown: nothing pending is delivered.
    release_ancs_session(link);
    (void)tx;
    // Only a lost link empties the list here. When a command or a closed command channel ended the
    // session, the list is left as it is.
    if (outcome) co_return outcome;
    clear_ancs_list(ancs_);
    first_attempt_ = false;
    co_return std::nullopt;
  }

  // True when the link is lost.
  bool handle_event(const SessionEvent& e, Consumer& consumer) {
    switch (e.kind) {
      case SessionEvent::Kind::notification_source: consumer.handle_notification_source(e.value); break;
      case SessionEvent::Kind::data_source: consumer.handle_data_source(e.value); break;
      case SessionEvent::Kind::connection:
        if (!e.connected) {
          ancs_log("link dropped - waiting for the phone to come back");
          return true;
        }
        break;
      case SessionEvent::Kind::battery: emit_ancs_battery("ancs:battery", e.level); break;
    }
    return false;
  }

  std::optional<SessionOutcome> handle_command(const AncsCommand& c, Consumer& consumer) {
    if (auto end = ending(c, /*resync_ends=*/true)) return end;
    switch (c.tag) {
      case Tag::dismiss: consumer.queue_action(c.uid, kActionNegative); break;
      case Tag::perform: consumer.queue_action(c.uid, c.action_id); break;
      case Tag::clear_all:
        // Becomes one negative action for each listed uid, so three notifications make three
        // separate writes. The list itself isn't touched here.
        for (auto uid : ancs_notification_uids(ancs_)) consumer.queue_action(uid, kActionNegative);
        break;
      default: break;  // Enable, Resume
    }
    return std::nullopt;
  }

  // Writes queued requests while nothing is in flight: after an accepted
  // action or a refused request the next one goes at once; after a failed
  // write the rest waits for the next round.
  asio::awaitable<void> send(AncsLink& link, Consumer& consumer) {
    while (auto request = consumer.next_request()) {
      // Holds up the connected loop for as long as the write takes, at most 20 s before scaling.
      // Events and commands that arrive meanwhile stay in their channels until the next round.
      // Each way out of a write reports to the consumer once.
      auto r = co_await await_platform(rt_, link.control_point->write_with_response(encode_control_point(*request)),
                                       kWriteSeconds);
      if (r && *r == ble::GattStatus::success) {
        consumer.written(*request, WriteOutcome::accepted, Clock::now());
        continue;  // an attribute request now waits in flight, which stops the loop
      }
      // The phone answered and turned down this one request, so the link still works and the next
      // request can follow.
      if (r && *r == ble::GattStatus::protocol_error) {
        consumer.written(*request, WriteOutcome::refused, Clock::now());
        continue;
      }
      // Either another GATT status, or the text for an operation that failed or timed out.
      std::string error = r ? ble::to_text(*r) : r.error();
      err_line("⚠️ ANCS: control point write failed: " + error);
      consumer.written(*request, WriteOutcome::failed, Clock::now());
      co_return;
    }
  }

  Runtime& rt_;
  AncsFeature& ancs_;
  std::uint64_t address_;
  AncsConfig& config_;
  CommandChannel::Receiver& commands_;
  bool first_attempt_ = true;
  // Failures in a row since the last connection.
  std::uint32_t failures_ = 0;
  std::optional<std::string> message_;
};

}  // namespace

asio::awaitable<SessionOutcome> ancs_session(Runtime& rt, AncsFeature& ancs, std::uint64_t address,
                                             AncsConfig& config, CommandChannel::Receiver& commands) {
  // Lives in this coroutine's frame, hence the co_await below: run() uses it, and the references
  // it holds, until the session ends.
  Session s(rt, ancs, address, config, commands);
  co_return co_await s.run();
}

}  // namespace hl::ancs
