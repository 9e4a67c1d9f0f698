/*
 * Runs the long-lived loop that decides whether to set up a phone, hold a session with it or wait.
 * Each round looks at config_ afresh: enabled and allowed with an address leads to a session,
 * without one to setup, and anything else to waiting for a command. Outcomes act on the loop by
 * changing config_, which is saved after each change, so the next round follows from what was
 * stored. The same command receiver is lent to the session and the setup while they run.
 */
#include "ancs/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ancs/commands.hpp"
#include "ancs/config.hpp"
#include "ancs/feature.hpp"
#include "ancs/link.hpp"
#include "ancs/list.hpp"
#include "ancs/runtime.hpp"
#include "ancs/session.hpp"
#include "ancs/setup.hpp"
#include "ancs/status.hpp"
#include "logging/console.hpp"

namespace hl::ancs {
namespace {

using Tag = AncsCommandTag;

const char* flag(bool b) { return b ? "true" : "false"; }

// Holds references to the runtime and the feature, so both must outlive it. config_ is the working
// copy of the stored settings.
class Manager {
 public:
  Manager(Runtime& rt, AncsFeature& ancs, CommandChannel::Receiver commands)
      : rt_(rt), ancs_(ancs), commands_(std::move(commands)) {}

  asio::awaitable<void> run() {
    config_ = load_ancs_config();
    bool paired = config_.address.has_value();
    if (config_.enabled && ancs_allowed()) {
      set_ancs_status(ancs_, "connecting", true, paired, display_name(), std::nullopt);
    } else {
      set_ancs_status(ancs_, "off", false, paired, display_name(), std::nullopt);
    }
    ancs_log(std::string("manager up (enabled=") + flag(config_.enabled) + ", bonded=" + flag(paired) + ")");
    // A host that reports itself unavailable is only logged; the loop still starts and takes
    // commands.
    if (auto why = rt_.host().unavailable_reason()) err_line("⚠️ ANCS: " + *why);

    for (;;) {
      if (config_.enabled && ancs_allowed()) {
        if (config_.address) {
          co_await on_session(co_await ancs_session(rt_, ancs_, *config_.address, config_, commands_));
        } else {
          on_setup(co_await ancs_setup(rt_, ancs_, commands_));
        }
        continue;
      }
      // Idle: wait for the next command.
      auto got = co_await receive_until<AncsCommand>(rt_, commands_, Clock::time_point::max());
      // A closed channel can bring no more commands, and this is where the manager ends.
      if (std::holds_alternative<ChannelClosed>(got.item)) co_return;
      const AncsCommand& c = std::get<AncsCommand>(got.item);
      if (c.tag == Tag::enable) {
        // Enabling is ignored while ANCS is not allowed, so the stored setting is not switched on
        // by a command that could have no effect.
        if (ancs_allowed()) {
          config_.enabled = true;
          save_ancs_config(config_);
        }
      } else if (c.tag == Tag::disable) {
        // Skips the write to storage when the setting is off already.
        if (config_.enabled) {
          config_.enabled = false;
          save_ancs_config(config_);
        }
      } else if (c.tag == Tag::forget) {
        co_await forget_device();
      }
    }
  }

 private:
  std::optional<std::string> display_name() const { return phone_display_name(config_.device_name); }

  asio::awaitable<void> on_session(SessionOutcome outcome) {
    switch (outcome) {
      case SessionOutcome::disabled:
        // Must be switched off here, or the next round would open a new session at once.
        config_.enabled = false;
        save_ancs_config(config_);
        clear_ancs_list(ancs_);
        set_ancs_status(ancs_, "off", false, config_.address.has_value(), display_name(), std::nullopt);
        break;
      case SessionOutcome::forget:
        co_await forget_device();
        break;
      case SessionOutcome::pairing_lost:
        // The address goes but enabled stays, which is what sends the next round into setup
        // instead of idling.
        config_.address.reset();
        config_.bond_unauthenticated.reset();
        save_ancs_config(config_);
        clear_ancs_list(ancs_);
        ancs_log("pairing lost - restarting setup scan");
        break;
      // Nothing in config_ changes, so the loop goes straight into a new session with the same
      // address, and the list is kept.
      case SessionOutcome::resync:
        ancs_log("silent resync - re-establishing with fresh handles");
        break;
      // enabled keeps its stored value, unlike for disabled: the pause is not the user's choice
      // and must not overwrite it.
      case SessionOutcome::paused:
        clear_ancs_list(ancs_);
        set_ancs_status(ancs_, "off", false, config_.address.has_value(), display_name(), std::nullopt);
        break;
    }
  }

  void on_setup(const SetupOutcome& outcome) {
    if (const auto* b = std::get_if<SetupBonded>(&outcome)) {
      config_.address = b->address;
      config_.device_name = b->display_name;
      // The field holds either true or nothing; an authenticated bond clears a mark left by an
      // earlier one.
      if (b->unauthenticated) {
        config_.bond_unauthenticated = true;
      } else {
        config_.bond_unauthenticated.reset();
      }
      save_ancs_config(config_);
    } else if (std::holds_alternative<SetupCancelled>(outcome)) {
      config_.enabled = false;
      save_ancs_config(config_);
      set_ancs_status(ancs_, "off", false, false, std::nullopt, std::nullopt);
    } else {
      config_.enabled = false;
      save_ancs_config(config_);
      // The last alternative is taken to be SetupFailed. If the variant gains another, std::get
      // would throw here, so it needs its own branch above.
      set_ancs_status(ancs_, "error", false, false, std::nullopt, std::get<SetupFailed>(outcome).message);
    }
  }

  // Unpairing comes first because it needs the address that the reset below wipes. A device that
  // cannot be opened or unpaired is only logged, so the stored settings and the list are cleared
  // in any case.
  asio::awaitable<void> forget_device() {
    if (config_.address) {
      auto device = co_await open_ble_device(rt_, *config_.address);
      if (!device) {
        err_line("⚠️ ANCS: forget - device open failed (continuing): " + device.error());
      } else {
        auto paired = (*device)->is_paired();
        if (paired && *paired) {
          auto r = co_await await_platform(rt_, (*device)->unpair(), 20);
          if (!r) err_line("⚠️ ANCS: OS unpair failed (continuing): " + r.error());
        }
      }
    }
    config_ = AncsConfig{};
    save_ancs_config(config_);
    clear_ancs_list(ancs_);
    set_ancs_status(ancs_, "off", false, false, std::nullopt, std::nullopt);
    ancs_log("device forgotten (bond removed, config cleared)");
  }

  Runtime& rt_;
  AncsFeature& ancs_;
  CommandChannel::Receiver commands_;
  AncsConfig config_;
};

asio::awaitable<void> manager_main(Runtime& rt, AncsFeature& ancs) {
  auto [tx, rx] = CommandChannel::make(rt.notifier());
  // The sender is installed before the loop starts, so a command sent while the manager is still
  // loading its settings has a channel to go to.
  install_command_sender(ancs, std::move(tx));
  Manager m(rt, ancs, std::move(rx));
  co_await m.run();
}

}  // namespace

// Blocks the calling thread in io.run while the manager works. rt is declared after io, so it is
// destroyed before the context it refers to.
void run_ancs_manager(AncsFeature& ancs, std::shared_ptr<platform::ble::Host> host, double time_scale) {
  asio::io_context io;
  Runtime rt(io, std::move(host), time_scale);
  asio::co_spawn(io, manager_main(rt, ancs), asio::detached);
  io.run();
}

// Uses the system's own BLE host; the other overload takes a host from the caller.
void run_ancs_manager(AncsFeature& ancs) { run_ancs_manager(ancs, platform::ble::system_host()); }

}  // namespace hl::ancs
