#pragma once

// Who may hold a listener's connections. Every door the programs open (the LAN
// server, the data port, the mirror ingest, the viewer socket, the page
// bridge, the helper's IPC) admits its connections through one of these:
//   - the table has `total` places, and one key (a peer address, or the
//     account of a local caller) holds at most `per_key` of them, so the rest
//     stay open to everyone else;
//   - each place is ranked by what its connection has proven so far: nothing
//     yet, a header (or request line), or that it is authenticated;
//   - a new connection that finds no place takes the place of the oldest of
//     the least-proven connections (of its own key when it is its key that is
//     full), rather than being refused; an authenticated place never gives way
//     to a new connection, so when every place is authenticated the new one is
//     refused;
//   - places may carry a tag (the data port's range): a newer connection with
//     the same tag takes the place of an older one, unless the older one has
//     authenticated and the newer one has not (yet).
// Drop callbacks and the refusal hook run outside the table's lock, so they
// may close sockets, log or call back into the table.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hl {

// What a connection has proven, in rising order.
enum class Proof : std::uint8_t {
  nothing = 0,        // accepted, nothing useful received yet
  header = 1,         // a complete header or request line, not authenticated
  authenticated = 2,  // a request or frame that only the paired peer can make
};

class AdmissionTable {
 public:
  struct Limits {
    std::size_t total = 256;
    std::size_t per_key = 32;
  };
  using Id = std::uint64_t;
  // Called once for each connection admit() refuses, with its key.
  using RefusedHook = std::function<void(const std::string& key)>;
  // Why a place was taken from its connection.
  enum class DropReason {
    room,   // a new connection needed the place
    newer,  // a newer connection with the same tag took it over
  };

  explicit AdmissionTable(Limits limits, RefusedHook on_refused = {});

  // A new connection under `key`: its id, or none when it is refused (after
  // the refusal hook has run). `drop` ends the connection; it is called at
  // most once, from whichever thread needs the place, at any time before
  // release(). A dropped place is free at once.
  std::optional<Id> admit(const std::string& key, std::function<void()> drop);
  // The same, for a caller that says why the connection ends.
  std::optional<Id> admit(const std::string& key, std::function<void(DropReason)> drop);
  // Raises the place's proof; a lower one than it holds changes nothing.
  // Reaching `authenticated` drops every older place with the same tag.
  void prove(Id id, Proof proof);
  // Tags the place (a place holds one tag; a second call replaces it). Every
  // older place with the same tag is dropped, except one that has
  // authenticated while this one has not.
  void tag(Id id, const std::string& tag);
  // The connection has ended (also after it was dropped; then nothing happens).
  void release(Id id);

  std::size_t size() const;
  std::size_t size_of(const std::string& key) const;
  // The place's proof; none once it was released or dropped.
  std::optional<Proof> proof_of(Id id) const;
  const Limits& limits() const { return limits_; }

 private:
  struct Place {
    std::string key;
    Proof proof = Proof::nothing;
    std::optional<std::string> tag;
    std::function<void(DropReason)> drop;
  };
  using Dropped = std::pair<std::function<void(DropReason)>, DropReason>;
  using Places = std::map<Id, Place>;

  // The place a new connection may take: the oldest of the least-proven
  // places below `authenticated`, of `key` when given.
  Places::iterator victim(const std::string* key);
  // Removes the place and hands back its drop callback.
  std::function<void(DropReason)> take(Places::iterator it);
  // Drops the places older than `id` with its tag that may give way to it.
  void take_same_tag(Id id, const Place& newer, std::vector<Dropped>& dropped);
  static void run(std::vector<Dropped>& dropped);

  const Limits limits_;
  const RefusedHook on_refused_;
  mutable std::mutex mutex_;  // guards everything below; never held while a callback runs
  Id next_ = 1;
  Places places_;  // ids grow with time: the first is the oldest
  std::map<std::string, std::size_t> per_key_;
};

}  // namespace hl
