#pragma once

// The one owner of the phone's presence: whether the paired phone is here
// (LAST_PHONE_HEARTBEAT) and the address it last proved (PHONE_PROVEN_ADDRESS).
// Every path that proves the phone reports it through phone_seen, naming its
// proof; what each proof shows is decided here alone, and a proof shows no
// more than it binds (a replayed token or frame is refused before it gets
// here: a repeat proves no place and no presence). The phone's leaving and
// its unpairing end the presence through phone_left and phone_forgotten.
// Everyone else asks: proven_address (the LAN listeners' kept share, the
// data port's admission, the backend waits) and last_seen (the heartbeat
// watch, the window's queries, the transfer worker). Tests set the two
// values directly to arrange a case.

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/global.hpp"

namespace hl {

// Unix seconds of the phone's last contact, or none. Written by phone_seen,
// phone_left and phone_forgotten only.
inline Global<std::optional<std::int64_t>> LAST_PHONE_HEARTBEAT;

// The address (without its port) that the paired phone's latest request with
// a LAN token that passed came from; none until one has. The LAN listeners
// keep this address's share of their places for it alone, and the data port
// serves and takes ranges for no other. Written by phone_seen and
// phone_forgotten only.
inline Global<std::optional<std::string>> PHONE_PROVEN_ADDRESS;

// The last heartbeat interval the phone announced (milliseconds, its
// x-hl-beat), or none. Written by the health reply; read by the heartbeat
// watch (spawn_heartbeat_watch) and pairing's window queries.
inline Global<std::optional<std::uint64_t>> HEARTBEAT_INTERVAL;

}  // namespace hl

namespace hl::phone_presence {

// What proved the phone.
enum class Proof {
  // A LAN token that passed (server/lan_auth): opened under the pairing's
  // key, fresh, minted for this request and seen for the first time. It
  // proves the address it came from and that the phone holds the key (the
  // helper's queue key becomes it: pairing_session::key_proven); it moves no
  // heartbeat.
  lan_token,
  // GET /health with a token that passed: the phone is here now.
  heartbeat,
  // POST /pair opened: the phone is here since it paired.
  pairing,
  // An upload frame that opened under the session key on the data port, on
  // a connection from the proven address: here now.
  data_frame,
  // A frame of the mirror stream whose token passed: here now.
  mirror_frame,
};

// The phone was seen: by this proof, at this time (Unix seconds; what
// proofs of presence record) from this address (without its port; what a
// LAN token records, when the request's peer is known), under this key (the
// pairing's key a LAN token opened under).
struct Sighting {
  Proof proof;
  std::int64_t at = 0;
  std::optional<std::string> address;
  std::optional<Key32> key;
};

// Records what the proof shows. Returns the phone's last contact before it
// (none: not seen since it left, or never).
std::optional<std::int64_t> phone_seen(const Sighting& sighting);

// The phone said goodbye (GET /health with bye=1): it is not here; the
// address it proved stays proven.
void phone_left();

// The pairing is gone (unpairing): the phone is not here, and its address,
// proven by that pairing's tokens, keeps no place and no data-port range.
void phone_forgotten();

// The phone's last contact (Unix seconds), or none.
std::optional<std::int64_t> last_seen();

// The address the phone last proved, or none.
std::optional<std::string> proven_address();

// Every 2 s, on a detached thread: prints the timeout line once when a phone
// that keeps a heartbeat has been silent 61 s or more (state/heartbeat.hpp
// says when that is).
void spawn_heartbeat_watch();

}  // namespace hl::phone_presence
