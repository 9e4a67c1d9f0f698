// Device-independent bitmaps: the clipboard's CF_DIB/CF_DIBV5, BMP files and the
// bitmaps inside ICO files. Every depth Windows writes (1, 2, 4, 8 bits with a
// palette, 16, 24 and 32 bits), RLE8 and RLE4, and bit-field masks.

#include <bit>
#include <cstring>

#include "clipboard/image_decoders.hpp"

namespace hl::image {

namespace {

// Neither reader checks bounds: callers must have made sure that at + 2 or at + 4 bytes exist.
std::uint16_t u16(ByteView in, std::size_t at) { return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8)); }
std::uint32_t u32(ByteView in, std::size_t at) {
  // Each byte is widened to unsigned before shifting, as a byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  return std::uint32_t{in[at]} | std::uint32_t{in[at + 1]} << 8 | std::uint32_t{in[at + 2]} << 16 |
         std::uint32_t{in[at + 3]} << 24;
}

std::unexpected<std::string> bad(std::string why) { return fail("The bitmap " + why + "."); }

// The compression codes read_header lets through; it refuses the others.
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

struct Rgba {
  // The default is opaque black, which Palette relies on for indices it does not hold.
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// One channel of a packed pixel, scaled to 8 bits.
std::uint8_t channel(std::uint32_t px, std::uint32_t mask) {
  // An absent channel has no lowest set bit: countr_zero would give 32, and shifting a 32-bit
  // value that far is undefined.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const std::uint64_t v = (px & mask) >> shift;
  const std::uint64_t max = mask >> shift;
  // Scales with rounding to the nearest value. For a 5-bit channel, 16 gives (4080 + 15) / 31 =
  // 132 and 31 gives 255. The 64-bit type leaves room for v * 255 when a mask covers many bits.
  return static_cast<std::uint8_t>(max == 255 ? v : (v * 255 + max / 2) / max);
}

// Offsets count from the start of the DIB, not of a BMP file. Width and height are 64-bit so that
// their products do not wrap, and in an icon height still covers both the colour and the mask
// rows.
struct Header {
  std::uint32_t size = 0;
  std::uint64_t width = 0, height = 0;
  bool top_down = false;
  std::uint16_t bits = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  bool has_masks = false;
  std::size_t palette_at = 0;  // offset of the palette in the DIB
  std::size_t palette_entry = 4;
  std::size_t palette_count = 0;
};

// On success the size is not zero, the depth is one of the seven handled, and the palette lies
// inside the DIB. Palette and decode_dib index without further checks on the strength of that.
std::expected<Header, std::string> read_header(ByteView dib) {
  Header h;
  if (dib.size() < 12) return bad("is too short");
  h.size = u32(dib, 0);
  // The fields below are read within the header's declared size, so this one test keeps those
  // reads in bounds.
  if (h.size > dib.size()) return bad("has a bad header size");
  if (h.size == 12) {  // BITMAPCOREHEADER: 16-bit sizes, 3-byte palette entries
    h.width = u16(dib, 4);
    h.height = u16(dib, 6);
    h.bits = u16(dib, 10);
    h.palette_entry = 3;
  } else if (h.size >= 40) {
    const auto w = static_cast<std::int32_t>(u32(dib, 4));
    const auto hh = static_cast<std::int32_t>(u32(dib, 8));
    if (w <= 0 || hh == 0 || hh == INT32_MIN) return bad("has no pixels");
    h.width = static_cast<std::uint64_t>(w);
    // A negative height means that rows are stored from the top down: -2 is two rows, top row
    // first.
    h.top_down = hh < 0;
    h.height = static_cast<std::uint64_t>(hh < 0 ? -static_cast<std::int64_t>(hh) : hh);
    h.bits = u16(dib, 14);
    h.compression = u32(dib, 16);
    // In a 64-byte header codes 3 and 4 have other meanings, so they must be turned away before 3
    // is taken for bit fields.
    if (h.size == 64 && (h.compression == 3 || h.compression == 4))  // OS/2 Huffman and RLE24
      return bad("uses a compression that is not supported");
    h.palette_count = u32(dib, 32);
  } else {
    return bad("has a bad header size");
  }
  if (h.width == 0 || h.height == 0) return bad("has no pixels");

  std::size_t at = h.size;
  if (h.compression == kBitfields || h.compression == kAlphaBitfields) {
    if (h.bits != 16 && h.bits != 32) return bad("uses bit fields with a depth that is not 16 or 32 bits");
    const int n = h.compression == kAlphaBitfields ? 4 : 3;
    // Headers of 52 bytes or more contain the colour masks, and from 56 bytes the alpha mask as
    // well. With shorter ones the masks follow the header and push the palette back: three masks
    // after a 40-byte header put it at 52.
    if (h.size >= 52) {
      for (int i = 0; i < 3; ++i) h.masks[i] = u32(dib, 40 + 4 * i);
      if (h.size >= 56) h.masks[3] = u32(dib, 52);
    } else {
      if (dib.size() - at < std::size_t(4 * n)) return bad("is too short");
      for (int i = 0; i < n; ++i) h.masks[i] = u32(dib, at + 4 * i);
      at += 4 * n;
    }
    h.has_masks = true;
  } else if (h.compression == kRle8) {
    if (h.bits != 8) return bad("uses RLE8 with a depth that is not 8 bits");
  } else if (h.compression == kRle4) {
    if (h.bits != 4) return bad("uses RLE4 with a depth that is not 4 bits");
  } else if (h.compression != kRgb) {
    return bad("uses a compression that is not supported");
  }
  if (h.bits != 1 && h.bits != 2 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 && h.bits != 32)
    return bad("has a depth of " + std::to_string(h.bits) + " bits, which is not supported");
  if ((h.compression == kRle8 || h.compression == kRle4) && h.top_down)
    return bad("is compressed and top-down, which is not allowed");

  // A count of zero stands for the full table, such as 256 entries at 8 bits.
  if (h.bits <= 8 && h.palette_count == 0) h.palette_count = std::size_t{1} << h.bits;
  h.palette_at = at;
  // Dividing the space left avoids multiplying a count taken from the file. Above 8 bits the table
  // is not needed for drawing, so a count that does not fit is dropped and the pixels are looked
  // for right after the headers.
  if (h.palette_count > (dib.size() - at) / h.palette_entry) {
    // The bitmaps inside icons often leave the colour count unset and a
    // palette shorter than the depth allows is still read as far as it goes.
    if (h.bits > 8) h.palette_count = 0;
    else return bad("is truncated in its palette");
  }
  return h;
}

class Palette {
 public:
  Palette(ByteView dib, const Header& h) {
    // The count may exceed the 256 entries held here. decode_dib still uses the uncapped count to
    // find the pixels behind the table.
    const std::size_t n = std::min<std::size_t>(h.palette_count, 256);
    for (std::size_t i = 0; i < n && h.bits <= 8; ++i) {
      const std::size_t at = h.palette_at + i * h.palette_entry;
      // Entries are stored blue, green, red. A fourth byte, where there is one, is ignored and the
      // colour is opaque.
      colours_[i] = Rgba{dib[at + 2], dib[at + 1], dib[at], 255};
    }
    count_ = h.bits <= 8 ? n : 0;
  }
  // Indices past the palette read as black, as Windows draws them.
  Rgba operator[](std::size_t i) const { return i < count_ ? colours_[i] : Rgba{}; }

 private:
  Rgba colours_[256];
  std::size_t count_ = 0;
};

// Rows count from the top of the picture. There is no bounds check: callers keep x and row inside
// the image.
void put(RgbaImage& img, std::uint64_t x, std::uint64_t row, Rgba c) {
  std::uint8_t* p = img.pixels.data() + (row * img.width + x) * 4;
  p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
}

// Unpacks uncompressed rows. The caller must have checked that src holds rows * stride bytes and
// that img has h.width by rows pixels.
void read_rows(ByteView src, std::size_t stride, const Header& h, std::uint64_t rows, const Palette& palette,
               RgbaImage& img) {
  std::uint32_t masks[4] = {h.masks[0], h.masks[1], h.masks[2], h.masks[3]};
  bool alpha_from_data = h.has_masks && masks[3] != 0;
  // Without masks, 16-bit pixels have five bits per channel and the top bit is unused.
  if (!h.has_masks && h.bits == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  if (!h.has_masks && h.bits == 32) {
    masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF, masks[3] = 0xFF000000;
    alpha_from_data = true;  // checked below: all zero means the byte is padding
  }
  bool any_alpha = false;
  for (std::uint64_t y = 0; y < rows; ++y) {
    // The output is top-down, so in a bottom-up bitmap the first stored row becomes the last one.
    const std::uint64_t out_row = h.top_down ? y : rows - 1 - y;
    const std::uint8_t* r = src.data() + y * stride;
    for (std::uint64_t x = 0; x < h.width; ++x) {
      Rgba c;
      switch (h.bits) {
        case 1: case 2: case 4: case 8: {
          const std::uint64_t bit = x * h.bits;
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte
          // 1, shift 8 - 4 - 4 = 0, the low half. These depths divide 8, so a pixel never
          // straddles two bytes.
          const unsigned shift = 8 - h.bits - static_cast<unsigned>(bit % 8);
          c = palette[(r[bit / 8] >> shift) & ((1u << h.bits) - 1)];
          break;
        }
        case 24:
          c = Rgba{r[3 * x + 2], r[3 * x + 1], r[3 * x], 255};
          break;
        default: {
          const std::uint32_t px = h.bits == 16 ? u16(ByteView(r, stride), 2 * x) : u32(ByteView(r, stride), 4 * x);
          c = Rgba{channel(px, masks[0]), channel(px, masks[1]), channel(px, masks[2]),
                   alpha_from_data ? channel(px, masks[3]) : std::uint8_t{255}};
          // Remembers whether any pixel had alpha, which is known only after the last row; the
          // fix-up after the loop depends on it.
          any_alpha = any_alpha || c.a != 0;
        }
      }
      put(img, x, out_row, c);
    }
  }
  // 32-bit BI_RGB bitmaps usually leave the fourth byte zero: opaque, not clear.
  if (h.bits == 32 && !h.has_masks && !any_alpha)
    for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
}

// RLE8 and RLE4: runs, literal runs, end of line, end of bitmap and deltas.
// Pixels the stream skips stay transparent.
void read_rle(ByteView data, const Header& h, std::uint64_t rows, const Palette& palette, RgbaImage& img) {
  // A stream that ends early is not an error: what has been drawn so far is kept.
  const bool four = h.compression == kRle4;
  std::uint64_t x = 0, y = 0;  // y counts from the bottom row
  auto emit = [&](std::size_t index) {
    // Pixels outside the picture are dropped here while x still advances, so positions from the
    // file cannot write past the buffer.
    if (x < h.width && y < rows) put(img, x, rows - 1 - y, palette[index]);
    ++x;
  };
  std::size_t i = 0;
  while (i + 1 < data.size() && y < rows) {
    const std::uint8_t count = data[i], value = data[i + 1];
    i += 2;
    if (count > 0) {
      // In RLE4 a run alternates between the two halves of its byte, high half first: count 3 with
      // 0x35 draws 3, 5, 3. A run stops at the right edge and does not wrap into the next row.
      for (unsigned k = 0; k < count && x < h.width; ++k) emit(four ? (k % 2 ? value & 15 : value >> 4) : value);
    } else if (value == 0) {
      x = 0, ++y;
    } else if (value == 1) {
      return;
    } else if (value == 2) {
      if (i + 1 >= data.size()) return;
      // A delta moves right and up, since y counts from the bottom. The loop condition ends
      // decoding once y passes the top.
      x += data[i], y += data[i + 1];
      i += 2;
    } else {
      const std::size_t bytes = four ? (value + 1) / 2 : value;
      if (data.size() - i < bytes) return;
      for (unsigned k = 0; k < value; ++k) emit(four ? (k % 2 ? data[i + k / 2] & 15 : data[i + k / 2] >> 4) : data[i + k]);
      // Five RLE4 pixels take 3 bytes and one of padding. If the padding is absent at the end, i
      // goes past the data and the loop condition stops.
      i += bytes + (bytes % 2);  // literal runs end on a 16-bit boundary
    }
  }
}

// An icon's transparency: a 1-bit mask after the colour rows, 1 = transparent.
void apply_mask(ByteView mask, std::uint64_t width, std::uint64_t rows, RgbaImage& img) {
  // Mask rows are padded to 32 bits, so a width of 33 takes 8 bytes. They run bottom-up like the
  // colour rows.
  const std::size_t stride = ((width + 31) / 32) * 4;
  // A missing or short mask leaves the picture as it is.
  if (mask.size() < stride * rows) return;
  for (std::uint64_t y = 0; y < rows; ++y)
    for (std::uint64_t x = 0; x < width; ++x)
      if ((mask[y * stride + x / 8] >> (7 - x % 8)) & 1) img.pixels[((rows - 1 - y) * width + x) * 4 + 3] = 0;
}

}  // namespace

// Everything that can refuse the bitmap runs before blank allocates the pixels: header, size,
// position of the data, then its amount. That way a few bytes claiming a huge picture cost no
// memory.
Decoded decode_dib(ByteView dib, DibOptions options) {
  auto header = read_header(dib);
  if (!header) return std::unexpected(header.error());
  Header& h = *header;
  std::uint64_t rows = h.height;
  if (options.icon) {
    // An icon's header counts both parts, so a height of 64 means 32 visible rows. From here on
    // rows is the height to use, not h.height.
    rows = h.height / 2;  // the colour rows, then the mask rows
    if (rows == 0) return bad("has no pixels");
    h.top_down = false;
  }
  if (auto ok = check_size(h.width, rows); !ok) return std::unexpected(ok.error());

  std::size_t at = options.pixels_at;
  // Zero means that the caller has no pixel offset; that case, and an offset past the end, fall
  // back to the position right after the palette.
  if (at == 0 || at > dib.size()) at = h.palette_at + h.palette_count * h.palette_entry;
  if (at > dib.size()) return bad("is truncated");
  const ByteView data = dib.subspan(at);
  const Palette palette(dib, h);

  if (h.compression == kRle8 || h.compression == kRle4) {
    // A run of at most 255 pixels takes two bytes.
    if (auto ok = check_density("BMP", h.width * rows, data.size(), 127); !ok) return std::unexpected(ok.error());
    RgbaImage img = blank(static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(rows));
    read_rle(data, h, rows, palette, img);
    return img;
  }
  // Rows are padded to 4 bytes: three 24-bit pixels are 72 bits, which round up to 12 bytes.
  const std::size_t stride = ((h.width * h.bits + 31) / 32) * 4;
  // This is the guarantee read_rows needs. The stride is at least 4, because width and depth are
  // not zero.
  if (data.size() / stride < rows) return bad("is truncated");
  RgbaImage img = blank(static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(rows));
  read_rows(data, stride, h, rows, palette, img);
  if (options.icon) {
    // The mask is applied only if no pixel has an alpha other than 255. read_rows has already
    // turned an all-zero fourth byte into 255, so such icons get their transparency from the mask
    // as well.
    bool any_alpha = false;
    if (h.bits == 32)
      for (std::size_t i = 3; i < img.pixels.size() && !any_alpha; i += 4) any_alpha = img.pixels[i] != 255;
    if (!any_alpha) apply_mask(data.subspan(stride * rows), h.width, rows, img);
  }
  return img;
}

Decoded decode_bmp(ByteView file) {
  // The 14-byte file header plus the smallest bitmap header.
  if (file.size() < 14 + 12) return bad("is too short");
  // Counted from the start of the file, while decode_dib counts from the DIB: 54 becomes 40, just
  // behind a 40-byte header.
  const std::uint32_t offset = u32(file, 10);
  // A pixel offset inside the headers is wrong; the rows then follow the palette.
  return decode_dib(file.subspan(14), DibOptions{offset > 14 ? offset - 14 : 0, false});
}

Decoded decode_ico(ByteView file) {
  if (file.size() < 6) return fail("The icon is too short.");
  const std::size_t count = u16(file, 4);
  if (count == 0 || file.size() < 6 + 16 * count) return fail("The icon's directory is truncated.");
  // The largest picture, then the deepest; entries that point outside the file are skipped.
  std::size_t best = count;
  // best equal to count means that nothing has been chosen yet.
  std::uint64_t best_area = 0, best_bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    // The size fields are single bytes, and 0 stands for 256.
    const std::uint64_t w = file[e] ? file[e] : 256, hh = file[e + 1] ? file[e + 1] : 256;
    const std::uint64_t size = u32(file, e + 8), offset = u32(file, e + 12);
    // The offset is tested first so that the subtraction cannot wrap.
    if (offset > file.size() || size > file.size() - offset || size == 0) continue;
    const std::uint64_t bits = u16(file, e + 6);
    // With equal area and depth the earlier entry stays.
    if (best == count || w * hh > best_area || (w * hh == best_area && bits > best_bits)) {
      best = i, best_area = w * hh, best_bits = bits;
    }
  }
  if (best == count) return fail("The icon holds no picture.");
  const std::size_t e = 6 + 16 * best;
  // The chosen entry passed the bounds test above, so this range lies inside the file.
  const ByteView data = file.subspan(u32(file, e + 12), u32(file, e + 8));
  // A picture in an icon may be a whole PNG file. Otherwise it is a bitmap without the BMP file
  // header, hence no pixel offset to pass on.
  if (is_png_file(data)) return decode_png(data);
  return decode_dib(data, DibOptions{0, true});
}

}  // namespace hl::image
