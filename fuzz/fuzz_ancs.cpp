// The notification service's packets from the phone: Notification Source
// packets, attribute tuples and Data Source replies to each kind of request,
// and ancs.json. The first byte picks the request a reply answers.

#include <cstdlib>

#include "ancs/config.hpp"
#include "ancs/protocol.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const hl::ByteView in(data, size);
  (void)hl::ancs::parse_notification_source(in);
  (void)hl::ancs::parse_ancs_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!hl::json_detail::utf8_valid(hl::utf8_lossy(in))) std::abort();
  if (size < 2) return 0;
  (void)hl::ancs::parse_ancs_attributes(in.subspan(2), data[1]);
  hl::ancs::AncsRequest request;
  switch (data[0] % 3) {
    case 0: request = hl::ancs::NotifAttrs{7}; break;
    case 1: request = hl::ancs::AppAttrs{"com.apple.MobileSMS"}; break;
    default: request = hl::ancs::Action{7, 1}; break;
  }
  if (auto reply = hl::ancs::parse_data_source_response(request, in.subspan(1)))
    for (const auto& [id, value] : *reply)
      if (!hl::json_detail::utf8_valid(value)) std::abort();
  return 0;
}
