// Every record reader on any text (the first byte picks the record): a record
// it accepted is written and read back.

#include <cstdlib>

#include "core/json.hpp"
#include "core/records.hpp"

namespace {

// Text the reader refuses ends the check quietly. For an accepted record, only acceptance of its
// written form is required; the two records are not compared, so R needs no operator==.
template <class R>
void check(std::string_view text) {
  auto record = hl::read_record<R>(text);
  if (!record) return;
  if (!hl::read_record<R>(hl::write_compact(*record))) std::abort();
  // Reads the same text from an already parsed value; the result is dropped, so a refusal here is
  // no failure.
  if (auto value = hl::parse_json(text)) (void)hl::read_record_value<R>(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Guards data[0] and keeps size - 1 from wrapping; a single byte still tests the empty text.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The modulus must equal the number of branches, with default taking remainder 13: byte 30 gives
  // 30 % 14 = 2, CmdBody. Changing it makes saved inputs pick other records.
  switch (data[0] % 14) {
    case 0: check<hl::Envelope>(text); break;
    case 1: check<hl::LanClaim>(text); break;
    case 2: check<hl::CmdBody>(text); break;
    case 3: check<hl::SealedToken>(text); break;
    case 4: check<hl::ClipboardPayload>(text); break;
    case 5: check<hl::TransferInitRequest>(text); break;
    case 6: check<hl::MirrorMetadata>(text); break;
    case 7: check<hl::AncsStatus>(text); break;
    case 8: check<hl::MirrorStatus>(text); break;
    case 9: check<hl::AppSettings>(text); break;
    case 10: check<hl::AppConfig>(text); break;
    case 11: check<hl::PairingSession>(text); break;
    case 12: check<hl::PendingDownload>(text); break;
    default: check<hl::PairingQrPayload>(text); break;
  }
  return 0;
}
