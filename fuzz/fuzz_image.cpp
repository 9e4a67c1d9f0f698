// Every image decoder, chosen by the file's content as for a phone's push:
// a decoded image has exactly the pixels its size names, and encodes again. A
// PNG decoded straight into the clipboard bitmap gives what the way through
// RGBA gives: the same refusal, or the same bitmap.

#include <cstdlib>

#include "clipboard/formats.hpp"

namespace {

void expect_as_through_rgba(const hl::ByteView file, const std::expected<hl::RgbaImage, std::string>& image) {
  auto dib = hl::decode_png_to_dibv5(file);
  if (dib.has_value() != image.has_value()) std::abort();
  if (!dib && dib.error() != image.error()) std::abort();
  if (dib && *dib != hl::build_dibv5(*image)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const hl::ByteView file(data, size);
  auto image = hl::decode_image(file);
  if (hl::is_png_file(file)) expect_as_through_rgba(file, image);
  if (!image) return 0;
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4) std::abort();
  if (std::size_t{image->width} * image->height <= 4096 && !hl::encode_png(*image)) std::abort();
  return 0;
}
