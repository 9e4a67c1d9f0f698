// hl_sealtool: the desktop's session-key derivation and envelope sealing as a
// small command-line tool, for cross-checks with the phone simulator.
//
//   hl_sealtool derive <priv-hex> <peer-pub-b64> <salt>   -> session key hex
//   hl_sealtool seal <key-hex> <nonce-hex> <ts> <seq> <plaintext-hex>
//                                                         -> envelope JSON
//   hl_sealtool open <key-hex> <envelope-json>            -> plaintext hex
//   hl_sealtool pubkey <priv-hex>                         -> public key base64
//
// Exit codes: 0 done, 1 the operation failed (its error text on standard
// error), 2 usage.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/records.hpp"

namespace {

// Turns one command line into one cryptographic operation and prints its result as a single line
// on standard output. main picks a run_ function by command word and argument count; that function
// decodes its text arguments into fixed-size arrays, numbers or bytes, calls the core library and
// encodes what comes back. Decoding stops at the first bad argument, so no library call sees a
// half-read input. Messages go to standard error, which leaves standard output empty unless the
// operation succeeded. No state is kept between the steps; each function's return value becomes
// the exit code.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

int usage() {
  std::fputs(
      "usage: hl_sealtool derive <priv-hex> <peer-pub-b64> <salt>\n"
      "       hl_sealtool seal <key-hex> <nonce-hex> <ts> <seq> <plaintext-hex>\n"
      "       hl_sealtool open <key-hex> <envelope-json>\n"
      "       hl_sealtool pubkey <priv-hex>\n",
      stderr);
  return kUsage;
}

int fail(std::string_view message) {
  // A string_view need not end in a zero byte, so the precision bounds how much is printed.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return kFailed;
}

// For arguments that can't be decoded here, hence the usage code. A peer key or envelope that the
// library rejects goes through fail instead and exits with 1.
int bad_argument(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  return kUsage;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make a byte, high half first: "1f" gives 1 * 16 + 15 = 31. An odd length or a
// non-digit rejects the whole text, while empty text gives an empty result, so seal accepts an
// empty plaintext.
std::optional<hl::Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  hl::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_from_hex(std::string_view text) {
  auto bytes = from_hex(text);
  // The size is checked before the copy because out holds exactly N bytes; for N = 12 only 24
  // digits pass.
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Whole decimal text only (an optional "-" for signed types); no overflow.
template <class Int>
std::optional<Int> parse_int(std::string_view text) {
  Int value{};
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops quietly at the first character it can't use, so "12x" parses as 12 with ptr
  // short of end; comparing the two rejects it. A value too large for Int is reported through ec.
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

int run_derive(std::string_view priv_hex, std::string_view peer_b64, std::string_view salt) {
  auto priv = fixed_from_hex<32>(priv_hex);
  if (!priv) return bad_argument("The private key must be 64 hexadecimal digits.");
  auto key = hl::derive_session_key_from(*priv, peer_b64, salt);
  if (!key) return fail(key.error());
  std::printf("%s\n", hl::hex_lower(*key).c_str());
  return kOk;
}

int run_seal(std::string_view key_hex, std::string_view nonce_hex, std::string_view ts_text,
         std::string_view seq_text, std::string_view plain_hex) {
  auto key = fixed_from_hex<32>(key_hex);
  if (!key) return bad_argument("The key must be 64 hexadecimal digits.");
  auto nonce = fixed_from_hex<12>(nonce_hex);
  if (!nonce) return bad_argument("The nonce must be 24 hexadecimal digits.");
  auto ts = parse_int<std::int64_t>(ts_text);
  if (!ts) return bad_argument("ts must be a signed 64-bit decimal number.");
  auto seq = parse_int<std::uint64_t>(seq_text);
  if (!seq) return bad_argument("seq must be an unsigned 64-bit decimal number.");
  auto plain = from_hex(plain_hex);
  if (!plain) return bad_argument("The plaintext must be hexadecimal digits.");
  // The plaintext goes before the sequence number here, unlike on the command line.
  auto envelope = hl::seal_envelope_with(*key, *nonce, *ts, *plain, *seq);
  if (!envelope) return fail(envelope.error());
  std::printf("%s\n", hl::write_compact(*envelope).c_str());
  return kOk;
}

int run_open(std::string_view key_hex, std::string_view envelope_json) {
  auto key = fixed_from_hex<32>(key_hex);
  if (!key) return bad_argument("The key must be 64 hexadecimal digits.");
  auto envelope = hl::read_record<hl::Envelope>(envelope_json);
  if (!envelope) return fail(envelope.error());
  auto plain = hl::open_envelope(*key, *envelope);
  if (!plain) return fail(plain.error());
  // Printed as hex because the plaintext may hold arbitrary bytes, including zeros and line
  // breaks.
  std::printf("%s\n", hl::hex_lower(hl::as_bytes(*plain)).c_str());
  return kOk;
}

int run_pubkey(std::string_view priv_hex) {
  auto priv = fixed_from_hex<32>(priv_hex);
  if (!priv) return bad_argument("The private key must be 64 hexadecimal digits.");
  std::printf("%s\n", hl::base64_encode(hl::x25519_public_key(*priv)).c_str());
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string_view command = args[0];
  // The counts include the command word itself: derive takes three arguments, so four entries.
  if (command == "derive" && args.size() == 4) return run_derive(args[1], args[2], args[3]);
  if (command == "seal" && args.size() == 6) return run_seal(args[1], args[2], args[3], args[4], args[5]);
  if (command == "open" && args.size() == 3) return run_open(args[1], args[2]);
  if (command == "pubkey" && args.size() == 2) return run_pubkey(args[1]);
  // Reached by an unknown command and by a known one with the wrong number of arguments.
  return usage();
}
