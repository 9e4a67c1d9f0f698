// OpenEXR through libOpenEXR.
// Each decoder reads the image's size from its header first and takes pixel
// memory only once that size has passed the limits; the library decodes into
// memory we own.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <Imath/half.h>
#include <OpenEXR/IexBaseExc.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfRgbaFile.h>

#include "clipboard/image_decoders.hpp"

namespace hl::image {

// ---- OpenEXR --------------------------------------------------------------

namespace {

// Decodes an OpenEXR file held in memory into 8-bit RGBA. decode_exr first has check_exr_header
// walk the raw header, so that a size, channel count or chunk layout past the limits is refused
// before libOpenEXR opens the file. The library then reads through MemoryStream, which turns a
// short read into an exception that decode_exr catches. Pixels arrive as half floats, a band of
// rows at a time, and become bytes through two lookup tables filled by to_8bit. The header check
// and the stream each keep their own position in the same bytes.
class MemoryStream : public Imf::IStream {
 public:
  explicit MemoryStream(ByteView data) : Imf::IStream("image"), data_(data) {}
  // Reads all n bytes or throws. The remaining length is found by subtraction, after at_ is known
  // to lie within the data, so a huge position cannot wrap the test. The result is false when the
  // read ends exactly at the last byte, which is still a successful read.
  bool read(char c[], int n) override {
    if (n < 0 || at_ > data_.size() || static_cast<std::uint64_t>(n) > data_.size() - at_)
      throw Iex::InputExc("the file ends early");
    std::memcpy(c, data_.data() + at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::uint64_t>(n);
    return at_ < data_.size();
  }
  std::uint64_t tellg() override { return at_; }
  // Any position is accepted here; one past the end is caught by the next read.
  void seekg(std::uint64_t pos) override { at_ = pos; }

 private:
  ByteView data_;
  std::uint64_t at_ = 0;
};

// The caller must have checked that four bytes exist at `at`. Bytes are widened to unsigned before
// shifting, so a top byte of 0x80 or more never shifts into a sign bit.
std::int32_t le32(ByteView b, std::size_t at) {
  return static_cast<std::int32_t>(std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 |
                                   std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24);
}

// What the library will allocate is set by the header: the data window, the
// channels (every channel's rows are buffered, not only the four we read) and
// the chunk layout. Read it ourselves and refuse what cannot be honest before
// the library sees the file.
std::expected<void, std::string> check_exr_header(ByteView file) {
  auto bad = [](std::string why) { return fail("The OpenEXR image " + why + "."); };
  if (file.size() < 8) return bad("is truncated");
  const std::uint32_t flags = static_cast<std::uint32_t>(le32(file, 4));
  if (flags & 0x800) return bad("holds deep data, which is not supported");
  std::size_t at = 8;
  // Takes a NUL-terminated string at p and moves p past the NUL. The view points into the file,
  // and p may equal the file size: the search then covers no bytes and yields nullopt.
  auto cstring = [&](std::size_t& p) -> std::optional<std::string_view> {
    const auto* start = file.data() + p;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(start, 0, file.size() - p));
    if (end == nullptr) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start));
    p += s.size() + 1;
    return s;
  };
  std::optional<std::array<std::int32_t, 4>> window;
  std::uint64_t bytes_per_pixel = 0, channels = 0, tile_w = 0, tile_h = 0;
  int compression = 0;
  while (true) {
    if (at >= file.size()) return bad("is truncated");
    const auto name = cstring(at);
    if (!name) return bad("is truncated");
    // An empty name ends the header, leaving `at` on the first byte after it; the data checks
    // below measure from there.
    if (name->empty()) break;
    const auto type = cstring(at);
    if (!type || file.size() - at < 4) return bad("is truncated");
    const std::int32_t size = le32(file, at);
    at += 4;
    if (size < 0 || static_cast<std::uint64_t>(size) > file.size() - at) return bad("is truncated");
    const ByteView value = file.subspan(at, static_cast<std::size_t>(size));
    at += static_cast<std::size_t>(size);
    // An attribute whose type or size does not match is skipped like an unknown one, so a
    // malformed data window ends as a missing one.
    if (*name == "dataWindow" && *type == "box2i" && value.size() == 16) {
      window = std::array<std::int32_t, 4>{le32(value, 0), le32(value, 4), le32(value, 8), le32(value, 12)};
    } else if (*name == "compression" && value.size() == 1) {
      compression = value[0];
    } else if (*name == "tiles" && *type == "tiledesc" && value.size() == 9) {
      tile_w = static_cast<std::uint32_t>(le32(value, 0));
      tile_h = static_cast<std::uint32_t>(le32(value, 4));
    } else if (*name == "channels" && *type == "chlist") {
      std::size_t p = 0;
      while (p < value.size() && value[p] != 0) {
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(value.data() + p, 0, value.size() - p));
        if (nul == nullptr) return bad("has a bad channel list");
        p = static_cast<std::size_t>(nul - value.data()) + 1;
        // Sixteen bytes follow each channel name, the first four being the sample type.
        if (value.size() - p < 16) return bad("has a bad channel list");
        bytes_per_pixel += le32(value, p) == 1 ? 2 : 4;  // HALF, else UINT or FLOAT
        ++channels;
        p += 16;
      }
    }
  }
  if (!window) return bad("has no data window");
  // Both corners are inclusive, hence the + 1: 0 to 1919 is 1920 wide. The sum is done in 64 bits
  // because the distance between two 32-bit corners can overflow 32.
  const std::int64_t w = std::int64_t{(*window)[2]} - (*window)[0] + 1;
  const std::int64_t h = std::int64_t{(*window)[3]} - (*window)[1] + 1;
  if (auto ok = check_size(w > 0 ? w : 0, h > 0 ? h : 0); !ok) return ok;
  if (channels == 0 || channels > 64) return bad("has " + std::to_string(channels) + " channels");
  // Rows per chunk: none, RLE, ZIPS 1; ZIP, PXR24 16; PIZ, B44, B44A, DWAA 32; DWAB 256.
  const std::uint64_t rows = compression <= 2 ? 1 : compression == 3 || compression == 5 ? 16 : compression == 9 ? 256 : 32;
  // For example, ZIP rows 1920 pixels wide with four HALF channels make chunks of 16 * 1920 * 8 =
  // 245760 bytes.
  const std::uint64_t chunk_bytes = tile_w && tile_h ? tile_w * tile_h * bytes_per_pixel
                                                     : rows * static_cast<std::uint64_t>(w) * bytes_per_pixel;
  if (chunk_bytes > kMaxImagePixels * 4) return bad("has chunks too large to decode");
  // Each chunk has an offset-table entry and a header of at least 8 bytes each;
  // uncompressed chunks hold their pixels whole.
  const std::uint64_t chunks = tile_w && tile_h ? ((w + tile_w - 1) / tile_w) * ((h + tile_h - 1) / tile_h)
                                                : (h + rows - 1) / rows;
  // Partial chunks count as whole: 1080 rows of ZIP are (1080 + 15) / 16 = 68 chunks, so at least
  // 1088 bytes must follow the header.
  if (chunks * 16 > file.size() - at) return bad("holds too little data for its size");
  if (compression == 0 && static_cast<std::uint64_t>(w) * h * bytes_per_pixel > file.size() - at)
    return bad("is truncated");
  return {};
}

// Clamps to 0..1 and rounds to the nearest byte: 0.5 becomes 186 with gamma and 128 without.
// Infinity gives 255.
std::uint8_t to_8bit(Imath::half v, bool gamma) {
  float f = v;
  if (!(f > 0.0f)) return 0;  // negative and NaN
  if (f >= 1.0f) return 255;
  if (gamma) f = std::pow(f, 1.0f / 2.2f);  // as Radiance HDR images are shown
  return static_cast<std::uint8_t>(f * 255.0f + 0.5f);
}

}  // namespace

Decoded decode_exr(ByteView file) {
  if (auto ok = check_exr_header(file); !ok) return std::unexpected(ok.error());
  // A half has only 65536 bit patterns, so every possible sample indexes the tables directly and
  // pow runs only while they are built, on the first call that gets here. Table 0 is for colour,
  // table 1 for alpha.
  static const auto tables = [] {
    std::array<std::array<std::uint8_t, 65536>, 2> t{};
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
      Imath::half h;
      h.setBits(static_cast<std::uint16_t>(bits));
      t[0][bits] = to_8bit(h, true);
      t[1][bits] = to_8bit(h, false);
    }
    return t;
  }();
  try {
    MemoryStream stream(file);
    Imf::RgbaInputFile in(stream, 0);
    const Imath::Box2i window = in.dataWindow();
    const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
    // The window is now the library's own reading, and it sizes the buffers below, so it has to
    // pass the limit as well.
    if (auto ok = check_size(w > 0 ? w : 0, h > 0 ? h : 0); !ok) return std::unexpected(ok.error());
    RgbaImage img = blank(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    // A band of rows at a time, so the half-float copy stays small.
    constexpr std::int64_t kBand = 64;
    std::vector<Imf::Rgba> band(static_cast<std::size_t>(w * std::min(h, kBand)));
    for (std::int64_t y0 = 0; y0 < h; y0 += kBand) {
      const std::int64_t rows = std::min(kBand, h - y0);
      // The library addresses the buffer by absolute coordinates.
      const std::ptrdiff_t origin = -(static_cast<std::ptrdiff_t>(window.min.x) +
                                      static_cast<std::ptrdiff_t>(window.min.y + y0) * static_cast<std::ptrdiff_t>(w));
      // The base is shifted so that the band's first pixel lands on band[0]. With min at (10, 20),
      // w = 100 and y0 = 64, origin is -(10 + 84 * 100) = -8410, and pixel (10, 84) gets index 0.
      // The sum is done on integers because the base itself usually lies outside the band.
      in.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(reinterpret_cast<std::uintptr_t>(band.data()) +
                                                     origin * static_cast<std::ptrdiff_t>(sizeof(Imf::Rgba))),
                        1, static_cast<std::size_t>(w));
      // The last row is inclusive. For h = 100 the second band has 36 rows and reads min.y + 64 to
      // min.y + 99.
      in.readPixels(static_cast<int>(window.min.y + y0), static_cast<int>(window.min.y + y0 + rows - 1));
      std::uint8_t* out = img.pixels.data() + static_cast<std::size_t>(y0 * w * 4);
      for (std::size_t i = 0; i < static_cast<std::size_t>(rows * w); ++i) {
        out[4 * i + 0] = tables[0][band[i].r.bits()];
        out[4 * i + 1] = tables[0][band[i].g.bits()];
        out[4 * i + 2] = tables[0][band[i].b.bits()];
        // Alpha is coverage rather than light, so it takes the table without gamma.
        out[4 * i + 3] = tables[1][band[i].a.bits()];
      }
    }
    return img;
  } catch (const std::exception& e) {
    return fail("The OpenEXR image cannot be decoded (" + std::string(e.what()) + ").");
  }
}

}  // namespace hl::image
