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
//     yet, a header (or request line), that the bytes it came for are moving
//     (a data-port range under way), or that it is authenticated;
//   - a new connection that finds no place takes the place of another rather
//     than being refused: when its own key is at its share, one of its own;
//     otherwise one of the key that holds the most places (of the keys with
//     a place that may give way), so that whoever opens the most connections
//     loses them first, however fast they come and however new the others'
//     are. Of that key's places, the oldest redundant one goes (see tags
//     below), else the oldest of the least proven. A
//     place whose bytes are moving, or that has authenticated, never gives
//     way to a new connection (which has moved nothing yet): a place is kept
//     by bytes that move, not by its age. The one exception is an
//     authenticated place its listener marks idle (a kept-alive connection
//     waiting for its next request, as nginx drains its idle keep-alive
//     connections): it goes after every place that proved less, the one
//     idle the longest first. When no place may give way the new one is
//     refused;
//   - places may carry a tag (the data port's range): the oldest place with
//     a tag holds it against every newer one that has not authenticated (a
//     header is all a peer that saw the phone's needs), and a newer one that
//     authenticates takes it from every older place. A place whose tag an
//     older one holds is redundant, as is one its listener marks so (it came
//     for work already done, a range all received or sent): it has sent
//     nothing the older has not, and gives way before every place that is
//     not redundant, so that copies of a connection's header go before the
//     connection that has just arrived and has yet to send its own. A
//     redundant place holds its tag only against another redundant one: a
//     newer place that came for work of its own takes it.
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
#include <utility>
#include <vector>

#include "core/deferred_calls.hpp"

namespace hl {

// What a connection has proven, in rising order.
enum class Proof : std::uint8_t {
  nothing = 0,        // accepted, nothing useful received yet
  header = 1,         // a complete header or request line, not authenticated
  moving = 2,         // the bytes it was admitted for move (a range being sent or received)
  authenticated = 3,  // a request or frame that only the paired peer can make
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
  // Tags the place (a place holds one tag; a second call replaces it). An
  // older place with the same tag keeps it while this one has not
  // authenticated (this one is then redundant), unless the older one is
  // redundant and this one is not; otherwise, and once this one has
  // authenticated, every older place with the tag is dropped. True when this
  // place then holds the tag alone; its proof then rises to `holding` in the
  // same step.
  bool tag(Id id, const std::string& tag, Proof holding = Proof::nothing);
  // Marks the place redundant: it came for work already done. It gives way
  // before every place that is not, until it authenticates.
  void redundant(Id id);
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
    Drop drop;
    std::optional<std::uint64_t> idle_since = std::nullopt;  // a tick of idle_ticks_; none while busy
    bool redundant = false;  // an older place holds its tag, or it came for work already done
  };
  using Places = std::map<Id, Place>;
  using Lock = DeferredCalls::Lock;

  // Whether `key`'s new connection finds a free place, with `kept` the key
  // whose share is kept (none, or another key).
  bool free_place_for(const std::string& key, const std::optional<std::string>& kept) const;
  // The place a new connection of `key` may take, or end() when none may go.
  Places::iterator victim(const std::string& key, const std::optional<std::string>& kept);
  // The place of `ids` that gives way first, or end() when none may: the
  // oldest redundant one, else the oldest of the least proven below
  // `moving`, else the authenticated one idle the longest.
  Places::iterator least_proven(const std::set<Id>& ids);
  // Whether place `a` gives way before place `b` (both may).
  static bool goes_before(const Place& a, const Place& b);
  // Removes the place; its drop is due with `reason`.
  void take(Places::iterator it, DropReason reason, std::vector<Id>& dropped);
  void remove(Places::iterator it);
  // Drops the places older than `id` with its tag, unless one of them keeps
  // it; true when none of them is left holding the tag.
  bool take_same_tag(Id id, const Place& newer, std::vector<Id>& dropped);

  const Limits limits_;
  const RefusedHook on_refused_;
  const KeptKey kept_key_;
  mutable std::mutex mutex_;  // guards everything below; never held while a callback runs
  Id next_ = 1;
  std::uint64_t idle_ticks_ = 0;
  Places places_;  // ids grow with time: the first is the oldest
  std::map<std::string, std::set<Id>> by_key_;  // the places of each key holding any
  DeferredCalls dropping_;  // drops taken out and not yet finished
};

}  // namespace hl
