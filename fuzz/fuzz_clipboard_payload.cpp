// A clipboard push's plaintext as the route reads it: the payload record,
// then for an image its base64 and the image file inside.

#include "clipboard/formats.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto payload = hl::read_record<hl::ClipboardPayload>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload || payload->content_type != "image" || !payload->image_base64) return 0;
  if (auto file = hl::base64_decode(*payload->image_base64)) (void)hl::decode_image(*file);
  return 0;
}
