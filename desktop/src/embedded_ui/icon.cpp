// The program's icon, drawn at run time: this host has no icon resource in the
// program file to take it from.

#include <algorithm>
#include <cmath>

#include "embedded_ui/context.hpp"

namespace hl::embedded_ui {

namespace {

struct Rgb {
  double r, g, b;
};

// Lays colour c with coverage a over the pixel (premultiplied blend into straight RGBA).
void blend(std::uint8_t* px, Rgb c, double a) {
  if (a <= 0) return;
  double da = px[3] / 255.0;
  double oa = a + da * (1 - a);
  for (int i = 0; i < 3; ++i) {
    double src = (&c.r)[i];
    double dst = px[i] / 255.0;
    double v = oa > 0 ? (src * a + dst * da * (1 - a)) / oa : 0;
    px[i] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
  }
  px[3] = static_cast<std::uint8_t>(std::lround(oa * 255));
}

}  // namespace

RgbaIcon draw_program_icon(unsigned size) {
  RgbaIcon icon{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0)};
  const double s = size;
  // The page's mark: a light over a harbour arch, white on violet.
  const Rgb ground{0x7c / 255.0, 0x5c / 255.0, 0xff / 255.0};
  const Rgb lens{1.0, 1.0, 1.0};
  const Rgb light{1.0, 1.0, 1.0};
  constexpr int kSub = 4;  // 4 x 4 samples a pixel for smooth edges
  for (unsigned y = 0; y < size; ++y) {
    for (unsigned x = 0; x < size; ++x) {
      int in_ground = 0, in_ring = 0, in_dot = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          double px = (x + (sx + 0.5) / kSub) / s, py = (y + (sy + 0.5) / kSub) / s;
          // A rounded square, corner radius a fifth of the side.
          double r = 0.2, qx = std::max(std::abs(px - 0.5) - (0.5 - r), 0.0), qy = std::max(std::abs(py - 0.5) - (0.5 - r), 0.0);
          if (std::hypot(qx, qy) <= r) ++in_ground;
          // The arch: the upper half of a ring standing on the bottom edge; the light above it.
          double d = std::hypot(px - 0.5, py - 0.9);
          if (py <= 0.9 && d >= 0.26 && d <= 0.34) ++in_ring;
          if (std::hypot(px - 0.5, py - 0.42) <= 0.09) ++in_dot;
        }
      }
      std::uint8_t* p = &icon.rgba[(std::size_t{y} * size + x) * 4];
      constexpr double n = kSub * kSub;
      blend(p, ground, in_ground / n);
      blend(p, lens, in_ring / n);
      blend(p, light, in_dot / n);
    }
  }
  return icon;
}

}  // namespace hl::embedded_ui
