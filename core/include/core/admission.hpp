#pragma once

// Who may hold a listener's connections. Every door the programs open (the LAN
// server, the data port, the mirror ingest, the viewer socket, the page
// bridge, the helper's IPC) admits its connections through one of these:
//   - the table has `total` places, and one key (a peer address, or the
//     account of a local caller) holds at most `per_key` of them, so the rest
//     stay open to everyone else;
//   - a table may keep one key's share for it alone (the paired phone's
//     address): the other keys together hold at most `total - per_key`
//     places (when that leaves them any), and none of them ever takes one of
//     its places;
//   - each place is ranked by what its connection has proven so far: nothing
//     yet, a header (or request line), or that it is authenticated (a
//     request or frame only the paired peer can make);
//   - a new connection that finds no place takes the place of another rather
//     than being refused: when its own key is at its share, one of its own;
//     otherwise one of the key that holds the most places (of the keys with
//     a place that may give way), so that whoever opens the most connections
//     loses them first, however fast they come. Of that key's places the
//     least proven goes, the oldest of them first. A place is kept by proof,
//     never by motion: an authenticated place never gives way to a new
//     connection (which has proven nothing yet), and bytes that move, which
//     anyone can send, keep nothing. The one exception is an authenticated
//     place its listener marks idle (a kept-alive connection waiting for its
//     next request, as nginx drains its idle keep-alive connections): it
//     goes after every place that proved less, the one idle the longest
//     first. When no place may give way the new one is refused;
//   - places may carry a tag (the data port's range): the newest place with
//     a tag takes it over at once from every older place with it that has
//     not authenticated, and from every older one once it authenticates
//     itself. An authenticated holder keeps its tag against a newer place
//     that has not.
// Drop callbacks and the refusal hook run outside the table's lock, so they
// may close sockets, log or call back into the table; a drop never runs after
// release() of its place has returned.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/deferred_calls.hpp"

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
  // The key whose share is kept for it, asked at each admission (outside the
  // table's lock); none while there is none.
  using KeptKey = std::function<std::optional<std::string>()>;
  // Why a place was taken from its connection.
  enum class DropReason {
    room,   // a new connection needed the place
    newer,  // a newer connection with the same tag took it over
  };
  // Called with why, and what the place had proven when it was taken.
  using Drop = std::function<void(DropReason, Proof held)>;

  explicit AdmissionTable(Limits limits, RefusedHook on_refused = {}, KeptKey kept_key = {});

  // A new connection under `key`: its id, or none when it is refused (after
  // the refusal hook has run). `drop` ends the connection; it is called at
  // most once, from whichever thread needs the place, and never after
  // release() of the place has returned (release() waits for a drop running
  // on another thread; called from inside the drop, it returns at once). A
  // dropped place is free at once.
  std::optional<Id> admit(const std::string& key, std::function<void()> drop);
  // The same, for a caller that says why the connection ends.
  std::optional<Id> admit(const std::string& key, Drop drop);
  // Raises the place's proof; a lower one than it holds changes nothing.
  // Reaching `authenticated` drops every older place with the same tag.
  void prove(Id id, Proof proof);
  // Marks the place idle (its connection waits for its next request, owing
  // nothing) or busy again. An idle authenticated place may give way.
  void idle(Id id, bool idle);
  // Tags the place (a place holds one tag; a second call replaces it) and
  // drops every older place with the tag that has not authenticated. True
  // when no older authenticated place holds it (this one then holds it
  // alone); otherwise that one keeps it until this one authenticates.
  bool tag(Id id, const std::string& tag);
  // The connection has ended (also after it was dropped; then nothing happens).
  void release(Id id);

  std::size_t size() const;
  std::size_t size_of(const std::string& key) const;
  // The place's proof; none once it was released or dropped.
  std::optional<Proof> proof_of(Id id) const;
  const Limits& limits() const { return limits_; }

 private:
  // Where a place stands in the order its key's places give way in: the
  // least proven first (nothing, then a header, then authenticated and idle),
  // the oldest first of those with a header or less, the one idle the
  // longest first of the idle ones. A busy authenticated place has none.
  using Rank = std::tuple<std::uint8_t, std::uint64_t, Id>;
  struct Place {
    std::string key;
    Proof proof = Proof::nothing;
    std::optional<std::string> tag;
    Drop drop;
    std::optional<std::uint64_t> idle_since = std::nullopt;  // a tick of idle_ticks_; none while busy
    std::optional<Rank> rank = std::nullopt;  // in its key's `giving_way` while set
  };
  // A key's places: how many, and those that may give way, in their order.
  struct KeyPlaces {
    std::size_t held = 0;
    std::set<Rank> giving_way;
  };
  using Places = std::map<Id, Place>;
  using Lock = DeferredCalls::Lock;

  // Whether `key`'s new connection finds a free place, with `kept` the key
  // whose share is kept (none, or another key).
  bool free_place_for(const std::string& key, const std::optional<std::string>& kept) const;
  // The place a new connection of `key` may take, or end() when none may go.
  Places::iterator victim(const std::string& key, const std::optional<std::string>& kept);
  // The place of a key that gives way first, or end() when none may: the
  // oldest of the least proven below `authenticated`, else the
  // authenticated one idle the longest.
  Places::iterator least_proven(const KeyPlaces& places);
  // Puts the place where its proof and idleness now rank it.
  void rank(Id id, Place& place);
  // Removes the place; its drop is due with `reason`.
  void take(Places::iterator it, DropReason reason, std::vector<Id>& dropped);
  void remove(Places::iterator it);
  // Drops the places older than `id` with its tag that `newer` takes it
  // from (every one once it has authenticated, else those that have not);
  // true when none of them is left holding the tag.
  bool take_same_tag(Id id, const Place& newer, std::vector<Id>& dropped);

  const Limits limits_;
  const RefusedHook on_refused_;
  const KeptKey kept_key_;
  mutable std::mutex mutex_;  // guards everything below; never held while a callback runs
  Id next_ = 1;
  std::uint64_t idle_ticks_ = 0;
  Places places_;  // ids grow with time: the first is the oldest
  std::map<std::string, KeyPlaces> by_key_;  // the places of each key holding any
  DeferredCalls dropping_;  // drops taken out and not yet finished
};

}  // namespace hl
