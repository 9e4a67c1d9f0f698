/*
 * Checks that where the input is split does not change the digest.
 */
#include "core/sha256_stream.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hl {
namespace {

TEST(Sha256Stream, PiecesGiveTheWholeDigest) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // FIPS 180-2 vector
  // The text has 56 bytes; cuts 0 and 56 make one piece empty, which must add nothing.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Sha256Stream s;
    s.update(as_bytes(std::string_view(text).substr(0, cut)));
    s.update(as_bytes(std::string_view(text).substr(cut)));
    EXPECT_EQ(s.final_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << cut;
  }
}

}  // namespace
}  // namespace hl
