// The envelope's ciphertext as it comes from the phone: base64 decoded whole
// blocks of symbols at a time, against a decoding symbol by symbol, and the
// envelope opened slice by slice in place, against the text decoded whole and
// opened after. The first byte picks the case: even, the rest is the text
// itself; odd, the rest is a plaintext sealed first, so that whole openings
// (of every length, across the slices' ends) are reached too. The envelope is
// also read from a body holding the text as its "c" string, in place and as an
// owned record: both read alike and open alike, the one read in place (a long
// string's bytes decoded while it was read) a second time too.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "base64_reference.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace {

const hl::Key32 kKey = [] {
  hl::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(3 * i + 1);
  return k;
}();
const hl::Nonce12 kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  hl::Envelope envelope{.n = hl::base64_encode(kNonce), .c = {}, .ts = 1, .seq = 2};
  std::optional<hl::Bytes> plaintext;
  if (data[0] % 2 == 0) {
    envelope.c = std::string(rest);
  } else {
    plaintext = hl::Bytes(rest.begin(), rest.end());
    envelope = *hl::seal_envelope_with(kKey, kNonce, envelope.ts, *plaintext, envelope.seq);
  }

  const auto fast = hl::base64_decode(envelope.c);
  const auto slow = hl::base64_decode_by_symbol(envelope.c);
  if (fast.has_value() != slow.has_value() || (fast && *fast != *slow)) std::abort();

  const auto opened = hl::open_envelope(kKey, envelope);
  if (!fast) {
    if (opened || opened.error() != "ciphertext not base64") std::abort();
  } else {
    const auto whole = hl::gcm_open(kKey, kNonce, hl::as_bytes(hl::envelope_aad(envelope.ts, envelope.seq)), *fast);
    if (opened.has_value() != whole.has_value() || (opened && !std::ranges::equal(hl::as_bytes(*opened), *whole)))
      std::abort();
    if (!opened && opened.error() != "auth failed - not from the paired device") std::abort();
  }
  if (plaintext && (!opened || !std::ranges::equal(hl::as_bytes(*opened), *plaintext))) std::abort();

  const std::string body = R"({"n":")" + envelope.n + R"(","c":")" + envelope.c + R"(","ts":1,"seq":2})";
  const auto owned = hl::read_record<hl::Envelope>(body);
  const auto view = hl::read_record<hl::EnvelopeView>(body);
  if (owned.has_value() != view.has_value()) std::abort();
  if (!owned) {
    if (owned.error() != view.error()) std::abort();
    return 0;
  }
  if (view->n.view() != owned->n || view->c.view() != owned->c) std::abort();
  const auto from_owned = hl::open_envelope(kKey, *owned);
  const auto from_view = hl::open_envelope(kKey, *view);
  const auto from_view_again = hl::open_envelope(kKey, *view);
  if (from_owned != from_view || from_owned != from_view_again) std::abort();
  return 0;
}
