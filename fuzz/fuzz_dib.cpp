// The clipboard's device-independent bitmap (CF_DIB / CF_DIBV5): a bitmap it
// accepted has exactly its pixels, and the CF_DIBV5 we write of it reads back.

#include <cstdlib>

#include "clipboard/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = hl::parse_dib(hl::ByteView(data, size));
  if (!image) return 0;
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4) std::abort();
  auto back = hl::parse_dib(hl::build_dibv5(*image));
  if (!back || back->pixels != image->pixels) std::abort();
  return 0;
}
