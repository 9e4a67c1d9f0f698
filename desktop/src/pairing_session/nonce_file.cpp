/*
 * Keeps frame nonces on disk as a log of fixed-size records, grouped under fingerprints of their
 * keys. A caller reads the log, then either continues it with reopen, passing the record count
 * that reading gave, or writes it afresh with create, which itself ends in reopen. Both yield a
 * NonceLog that appends at the tail, where a place's key record has to come before its nonces.
 * Reading replays the records in order to rebuild what each key remembers. Version 1 files are
 * converted in memory on reading and never appended to. A process-wide test hook can make the file
 * steps fail.
 */
#include "pairing_session/nonce_file.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/crypto.hpp"
#include "platform/files.hpp"

namespace hl::pairing_session {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 4> kMagic{'H', 'L', 'F', 'N'};
constexpr std::uint32_t kVersion = 2;
constexpr std::uint8_t kKeyRecord = 'K';
constexpr std::uint8_t kNonceRecord = 'N';
constexpr std::string_view kFingerprintInfo = "harborlume data-port nonce memory";

// Version 1: one key's fingerprint (16 bytes, of which the first 12 are this
// version's: the same derivation, cut shorter), the ring's next slot, 16
// retired fingerprints, then the ring.
constexpr std::size_t kV1RingAt = 32 + 16 * 16;
constexpr std::size_t kV1Size = kV1RingAt + 12 * kRememberedFrameNonces;

std::atomic<bool> g_fault_set{false};  // a frame's step takes no lock without a hook
std::mutex g_fault_mutex;              // guards the two below
NonceFileFault g_fault;
std::uint64_t g_steps = 0;

// Steps are counted from 1, and only while a hook is set. The hook is tested again under the lock
// because it may have been cleared after the flag was read. It runs with the mutex held, so it
// must not set another hook or use this log itself.
std::expected<void, std::string> injected_fault(NonceFileStep what) {
  if (!g_fault_set.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(g_fault_mutex);
  if (!g_fault) return {};
  if (auto error = g_fault(++g_steps, what)) return std::unexpected(*error);
  return {};
}

// Lowest byte first whatever the machine's own order: version 2 is stored as 2, 0, 0, 0.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | in[i];
  return v;
}

std::array<std::uint8_t, kNonceHeaderSize> header() {
  std::array<std::uint8_t, kNonceHeaderSize> h{};
  std::copy(kMagic.begin(), kMagic.end(), h.begin());
  put_u32(h.data() + 4, kVersion);
  put_u32(h.data() + 8, kNonceRecordSize);
  return h;
}

// The check is computed last, since it covers the place and kind bytes just written. Because the
// kind is never zero, no written record is all zeros, which lets parse take a zero record for
// unwritten space.
void put_record(std::uint8_t* out, const std::uint8_t* twelve, std::uint8_t place, std::uint8_t kind) {
  std::memcpy(out, twelve, 12);
  out[12] = place;
  out[13] = kind;
  const std::uint16_t check = check_of_record(out);
  out[14] = static_cast<std::uint8_t>(check);
  out[15] = static_cast<std::uint8_t>(check >> 8);
}

NonceReadFailure damaged(std::string why) { return NonceReadFailure{true, std::move(why)}; }

// A key's nonces as they are read, the oldest let go past the bound.
struct ReadKey {
  KeyFingerprint key{};
  std::deque<Nonce12> nonces;
  std::uint64_t last = 0;  // the record that last touched it
  std::uint8_t place = 0;
};

KeyNonces finished(ReadKey&& k) {
  KeyNonces out;
  out.key = k.key;
  out.place = k.place;
  out.nonces.assign(k.nonces.begin(), k.nonces.end());
  return out;
}

std::expected<NonceRecords, NonceReadFailure> parse_version_1(const Bytes& b) {
  if (b.size() != kV1Size) return std::unexpected(damaged("it is cut short"));
  // The slot to be written next holds the oldest entry once the ring is full, so reading from
  // there and wrapping round gives oldest first. With next = 5, slots 5 to the end come first,
  // then 0 to 4.
  const std::uint32_t next = get_u32(b.data() + 24);
  if (next >= kRememberedFrameNonces || get_u32(b.data() + 28) > 16)
    return std::unexpected(damaged("its counts are out of range"));
  KeyNonces k;
  std::copy_n(b.begin() + 8, k.key.size(), k.key.begin());
  for (std::size_t i = 0; i < kRememberedFrameNonces; ++i) {
    Nonce12 n{};
    std::copy_n(b.begin() + kV1RingAt + 12 * ((next + i) % kRememberedFrameNonces), 12, n.begin());
    // An all-zero slot counts as never filled and is skipped.
    if (n != Nonce12{}) k.nonces.push_back(n);
  }
  NonceRecords r;
  r.keys.push_back(std::move(k));
  // Tells the caller that the file is not in the record format, so it needs create rather than
  // reopen.
  r.current = false;
  return r;
}

std::expected<NonceRecords, NonceReadFailure> parse(const Bytes& b) {
  if (b.empty()) return std::unexpected(damaged("it is empty"));
  if (b.size() < kNonceHeaderSize) return std::unexpected(damaged("it is cut short inside its header"));
  if (!std::equal(kMagic.begin(), kMagic.end(), b.begin()))
    return std::unexpected(damaged("it does not begin as a memory of frame nonces does"));
  const std::uint32_t version = get_u32(b.data() + 4);
  // Decided before the record size is looked at, because version 1 keeps its key's fingerprint at
  // byte 8.
  if (version == 1) return parse_version_1(b);
  if (version != kVersion || get_u32(b.data() + 8) != kNonceRecordSize)
    return std::unexpected(damaged("it is of a version this program does not read (" + std::to_string(version) + ")"));

  std::array<std::optional<ReadKey>, kRememberedKeys> places;
  // Rounds down, so a partial record at the end is ignored rather than called damage: 40 bytes
  // after the header, at 16 a record, make 2 whole records and a tail of 8 that reopen cuts off.
  const std::uint64_t whole = (b.size() - kNonceHeaderSize) / kNonceRecordSize;
  std::uint64_t records = whole;
  for (std::uint64_t i = 0; i < whole; ++i) {
    const std::uint8_t* r = b.data() + kNonceHeaderSize + i * kNonceRecordSize;
    if (std::all_of(r, r + kNonceRecordSize, [](std::uint8_t x) { return x == 0; })) {
      // Zero to the end is a write the system never finished; zero then
      // records is damage.
      const auto rest = b.begin() + static_cast<std::ptrdiff_t>(kNonceHeaderSize + i * kNonceRecordSize);
      if (!std::all_of(rest, b.end(), [](std::uint8_t x) { return x == 0; }))
        return std::unexpected(damaged("record " + std::to_string(i) + " is empty, and records follow it"));
      records = i;
      break;
    }
    const std::uint16_t check = static_cast<std::uint16_t>(r[14] | r[15] << 8);
    if (check != check_of_record(r)) return std::unexpected(damaged("record " + std::to_string(i) + " does not check"));
    const std::uint8_t place = r[12];
    if (place >= kRememberedKeys)
      return std::unexpected(damaged("record " + std::to_string(i) + " names a key place out of range"));
    std::optional<ReadKey>& slot = places[place];
    if (r[13] == kKeyRecord) {
      KeyFingerprint key{};
      std::copy_n(r, key.size(), key.begin());
      // A different key in the same place starts empty and drops the former key's nonces. The same
      // key written again keeps them and only counts as touched.
      if (!slot || slot->key != key) slot = ReadKey{key, {}, i, place};
      slot->last = i;
    } else if (r[13] == kNonceRecord) {
      if (!slot) return std::unexpected(damaged("record " + std::to_string(i) + " is a nonce of no key"));
      Nonce12 n{};
      std::copy_n(r, n.size(), n.begin());
      slot->nonces.push_back(n);
      if (slot->nonces.size() > kRememberedFrameNonces) slot->nonces.pop_front();
      slot->last = i;
    } else {
      return std::unexpected(damaged("record " + std::to_string(i) + " is of no kind this program writes"));
    }
  }
  std::vector<ReadKey*> order;
  for (auto& slot : places)
    if (slot) order.push_back(&*slot);
  // Least recently touched key first. Each record touches one place, so no two keys share a last
  // value and the order is never ambiguous.
  std::sort(order.begin(), order.end(), [](const ReadKey* x, const ReadKey* y) { return x->last < y->last; });
  NonceRecords out;
  for (ReadKey* k : order) out.keys.push_back(finished(std::move(*k)));
  // Excludes any zero or partial tail, so the next append lands right after the last good record.
  out.records = records;
  return out;
}

}  // namespace

// Derives a one-way fingerprint, so the file can recognise a key without holding it. The
// derivation must stay the same between runs, or stored fingerprints would no longer match their
// keys.
std::expected<KeyFingerprint, std::string> fingerprint_of(const Key32& key) {
  auto okm = hkdf_sha256({}, key, as_bytes(kFingerprintInfo), 12);
  if (!okm) return std::unexpected(okm.error());
  KeyFingerprint f{};
  std::copy_n(okm->begin(), f.size(), f.begin());
  return f;
}

std::uint16_t check_of_record(const std::uint8_t* record) {
  // FNV-1a, folded: it tells a record from stray bytes, nothing more.
  std::uint32_t h = 2166136261u;
  // Covers the 12 data bytes, the place and the kind; bytes 14 and 15 hold the result and are left
  // out.
  for (int i = 0; i < 14; ++i) {
    h ^= record[i];
    h *= 16777619u;
  }
  return static_cast<std::uint16_t>(h ^ (h >> 16));
}

std::expected<std::optional<NonceRecords>, NonceReadFailure> read_nonce_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // Tested before ec, which may also be set for a missing path. No file is a normal result, an
  // empty optional, not a failure.
  if (status.type() == fs::file_type::not_found) return std::optional<NonceRecords>();
  // The flag is false where reading itself failed and true where what was found is damaged, so a
  // passing I/O error is not mistaken for a bad file.
  if (auto fault = injected_fault(NonceFileStep::read); !fault)
    return std::unexpected(NonceReadFailure{false, fault.error()});
  if (ec) return std::unexpected(NonceReadFailure{false, ec.message()});
  if (status.type() == fs::file_type::directory) return std::unexpected(damaged("a folder is in its place"));
  // The status was taken without following links, so a symbolic link is refused here too.
  if (status.type() != fs::file_type::regular) return std::unexpected(damaged("it is not a plain file"));
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(NonceReadFailure{false, bytes.error()});
  auto records = parse(*bytes);
  if (!records) return std::unexpected(records.error());
  return std::optional<NonceRecords>(std::move(*records));
}

std::optional<fs::path> set_aside_nonce_file(const fs::path& path) {
  if (auto fault = injected_fault(NonceFileStep::set_aside); !fault) return std::nullopt;
  return platform::move_aside_unreadable(path);
}

// Places must be distinct and below kRememberedKeys, or reading back would drop a key or reject
// the file. The order of keys survives: with 2 nonces and then 1, the records are 0 to 2 and 3 to
// 4, so the second key reads back as the later touched.
std::expected<NonceLog, std::string> NonceLog::create(const fs::path& path, const std::vector<KeyNonces>& keys) {
  if (auto fault = injected_fault(NonceFileStep::write_whole); !fault) return std::unexpected(fault.error());
  if (auto made = platform::make_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  std::size_t records = 0;
  for (const KeyNonces& k : keys) records += 1 + k.nonces.size();
  Bytes out(kNonceHeaderSize + kNonceRecordSize * records, 0);
  const auto h = header();
  std::copy(h.begin(), h.end(), out.begin());
  std::uint8_t* at = out.data() + kNonceHeaderSize;
  for (const KeyNonces& k : keys) {
    put_record(at, k.key.data(), k.place, kKeyRecord);
    at += kNonceRecordSize;
    for (const Nonce12& n : k.nonces) {
      put_record(at, n.data(), k.place, kNonceRecord);
      at += kNonceRecordSize;
    }
  }
  const platform::AtomicWriteOptions secret{.mode = fs::perms::owner_read | fs::perms::owner_write};
  if (auto written = platform::write_file_atomic(path, ByteView(out), secret); !written)
    return std::unexpected(written.error());
  return reopen(path, records);
}

// The file must already be in the record format, and records must be the count that parse or
// create arrived at, since everything past it is cut off.
std::expected<NonceLog, std::string> NonceLog::reopen(const fs::path& path, std::uint64_t records) {
  if (auto fault = injected_fault(NonceFileStep::open); !fault) return std::unexpected(fault.error());
  auto file = platform::OpenFile::open_for_writing(path, /*create=*/false);
  if (!file) return std::unexpected(file.error());
  // A tail the last run left half-written goes, so that appends follow the last whole record.
  if (auto cut = file->set_length(kNonceHeaderSize + kNonceRecordSize * records); !cut)
    return std::unexpected(cut.error());
  return NonceLog(std::move(*file), records);
}

std::expected<void, std::string> NonceLog::append(const std::uint8_t* twelve, std::uint8_t place, std::uint8_t kind) {
  if (auto fault = injected_fault(NonceFileStep::append); !fault) return std::unexpected(fault.error());
  std::array<std::uint8_t, kNonceRecordSize> r{};
  put_record(r.data(), twelve, place, kind);
  // One write of 16 bytes at a multiple of 16: it never spans two pages, so
  // the system takes it whole or not at all.
  if (auto w = file_.write_at(kNonceHeaderSize + kNonceRecordSize * records_, ByteView(r)); !w) return w;
  // Advances only after a successful write, so a retry after a failure overwrites the same slot
  // and leaves no gap.
  ++records_;
  return {};
}

std::expected<void, std::string> NonceLog::append_key(std::uint8_t place, const KeyFingerprint& key) {
  return append(key.data(), place, kKeyRecord);
}

// The place must already have its key record in the log; this is not checked here, but parse
// rejects a nonce without one.
std::expected<void, std::string> NonceLog::append_nonce(std::uint8_t place, const Nonce12& nonce) {
  return append(nonce.data(), place, kNonceRecord);
}

std::expected<void, std::string> NonceLog::sync() { return file_.sync(); }

// An empty hook turns injection off. Counting restarts, so the next step is number 1.
void set_nonce_file_fault_for_testing(NonceFileFault fault) {
  std::lock_guard lock(g_fault_mutex);
  g_fault = std::move(fault);
  g_steps = 0;
  g_fault_set.store(static_cast<bool>(g_fault), std::memory_order_release);
}

}  // namespace hl::pairing_session
