// Every image decoder, chosen by the file's content as for a phone's push:
// a decoded image has exactly the pixels its size names, and encodes again.

#include <cstdlib>

#include "clipboard/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = hl::decode_image(hl::ByteView(data, size));
  if (!image) return 0;
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4) std::abort();
  if (std::size_t{image->width} * image->height <= 4096 && !hl::encode_png(*image)) std::abort();
  return 0;
}
