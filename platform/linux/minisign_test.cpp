/*
 * Tests key reading and signature checking in two ways: against pinned minisign output, and
 * against keys and a signature made during the run. The pinned tests need no outside program and
 * compare the exact error text, which shows at which check an input was refused. The last test
 * runs the minisign program through the shell and works in a folder under TMPDIR or /tmp.
 */
#include "platform/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/bytes.hpp"
#include "core/encoding.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

// Made once with minisign 0.11 (`minisign -G -W`, then `minisign -S` with and
// without -l) over kMessage.
constexpr std::string_view kMessage = "Harborlume installer test vector\n";
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key 3A3A8D6CC548820B\n"
    "RWQLgkjFbI06OvYZ0nakHIfg2bSkSrI32bMFBohwj0dFfFMNv83Kj6pW\n";
constexpr std::string_view kPrehashedSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUQLgkjFbI06OhrxhvzJHqch9Uva2ZFlDstVhFO7lWzCmse0/LHVOpu7Nr6TOgXFkL+Qw7797hflacDviAGrMbDbRMw2bn1tLQU=\n"
    "trusted comment: pinned prehashed\n"
    "cKOnxasOUfnci1Dr61t2hByirbmh1X5ywueKLqpVH5Oo6Z0muaessWgnz5V4fKWmZcoDFFuaaZ7VnTe7469iDA==\n";
constexpr std::string_view kLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWQLgkjFbI06OijjrWN92jQkfsSjjMRY/tjewUDH6MNhzG/CTFXXcNCC9dQn60iyBWk9pVF5Zl7s2uUBzlpsdeudVOyn+Iihvwc=\n"
    "trusted comment: pinned legacy\n"
    "QyCvME7wJG/URnf5/VFt6+CXx57FY+Wyf6djOwF7bAK5jAOVYB6Fa7hWCKzNx3z7VnzyaEIy3C+F7AsvBYeYBA==\n";

// The functions under test take a whole key or signature file as base64, so the pinned texts,
// whose own lines are base64 already, are wrapped once more.
std::string b64(std::string_view text) { return base64_encode(as_bytes(text)); }

MinisignKey pinned_key() {
  auto key = read_minisign_key(b64(kPublicKeyFile));
  // ASSERT_TRUE needs a function that returns void, so a failure is only recorded here and an
  // empty key is returned.
  EXPECT_TRUE(key.has_value()) << key.error();
  return key.value_or(MinisignKey{});
}

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  // Changes the first match only. The text must contain from: otherwise find gives npos and
  // replace throws.
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(Minisign, ReadsTheKeyAsItsFileOrItsLine) {
  auto from_file = read_minisign_key(b64(kPublicKeyFile));
  auto from_line = read_minisign_key("RWQLgkjFbI06OvYZ0nakHIfg2bSkSrI32bMFBohwj0dFfFMNv83Kj6pW");
  ASSERT_TRUE(from_file.has_value());
  ASSERT_TRUE(from_line.has_value());
  EXPECT_EQ(from_file->public_key, from_line->public_key);
  EXPECT_EQ(hex_lower(from_file->key_id), "0b8248c56c8d3a3a");  // shown reversed in the comment
  EXPECT_EQ(b64(kPublicKeyFile).size(), 152u);

  struct Case {
    std::string text;
    const char* error;
  };
  // The rows stop at successive checks: the outer base64, the missing second line, that line's
  // base64, then the key's form. The 42 letters have the right size, so that row tests the
  // algorithm letters.
  const Case bad[] = {
      {"not base64!", "The update key is not base64 text."},
      {b64("untrusted comment: only a comment"), "The update key file has no key line."},
      {b64("untrusted comment: x\n%%%\n"), "The update key file's key line is not base64 text."},
      {b64(std::string(42, 'x')), "The update key is not a minisign Ed25519 public key."},
      {"", "The update key is not a minisign Ed25519 public key."},
  };
  for (const Case& c : bad) {
    auto key = read_minisign_key(c.text);
    // Stops the test before error() is called on a result that holds a key.
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error(), c.error) << c.text;
  }
}

TEST(Minisign, VerifiesPinnedSignaturesAndRefusesEveryChange) {
  const MinisignKey key = pinned_key();
  // A signature that verifies gives its trusted comment, for the caller to compare.
  EXPECT_EQ(verify_minisign(kMessage, b64(kPrehashedSignature), key), "pinned prehashed");
  EXPECT_EQ(verify_minisign(kMessage, b64(kLegacySignature), key), "pinned legacy");

  // These two copies separate the id check from the signature check. The first has a wrong id and
  // the right key bytes; the second keeps the id, so it gets as far as the signature and fails
  // there.
  MinisignKey other = key;
  other.key_id[0] ^= 1;
  MinisignKey other_bytes = key;
  other_bytes.public_key[5] ^= 1;

  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    MinisignKey key;
    const char* error;
  };
  // Each row differs from a good call in one respect. Changing the trusted comment leaves the
  // message signature valid, so only the second signature can refuse it. The swapped algorithm
  // letters keep the length, so that row passes the size check first.
  const Case cases[] = {
      {"one byte more", std::string(kMessage) + "!", b64(kPrehashedSignature), key,
       "The installer's signature does not verify with this build's update key."},
      {"legacy, a byte changed", "Harborlume installer test vectoR\n", b64(kLegacySignature), key,
       "The installer's signature does not verify with this build's update key."},
      {"trusted comment changed", std::string(kMessage), b64(replaced(kPrehashedSignature, "pinned", "signed")), key,
       "The installer's signature comment does not verify with this build's update key."},
      {"another key id", std::string(kMessage), b64(kPrehashedSignature), other,
       "The installer was signed with another key than this build's update key."},
      {"the same id, other key bytes", std::string(kMessage), b64(kPrehashedSignature), other_bytes,
       "The installer's signature does not verify with this build's update key."},
      {"not base64", std::string(kMessage), "%%%", key, "The installer's signature is not base64 text."},
      {"three lines", std::string(kMessage), b64(kPrehashedSignature.substr(0, kPrehashedSignature.rfind("cKOn"))),
       key, "The installer's signature is not a minisign signature file."},
      {"unknown algorithm", std::string(kMessage), b64(replaced(kPrehashedSignature, "RUQL", "RXQL")), key,
       "The installer's signature uses an unknown algorithm."},
      {"empty", std::string(kMessage), "", key, "The installer's signature is not a minisign signature file."},
  };
  for (const Case& c : cases) {
    auto r = verify_minisign(c.message, c.signature, c.key);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

std::string read_all(const fs::path& p) {
  // Binary mode keeps the bytes as they are. A file that can't be opened reads as empty.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A key made now with the minisign program, and a file signed with it.
TEST(Minisign, VerifiesWhatMinisignSignsWithAFreshKey) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "minisign-test";
  // A failed ASSERT returns before the cleanup at the end, so an earlier run may have left its
  // files here.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The quotes keep a folder name with spaces as one shell argument.
  const std::string q = "'" + dir.string() + "'";
  // -W makes a key without a password, so the program does not stop to ask for one.
  ASSERT_EQ(std::system(("minisign -G -W -p " + q + "/a.pub -s " + q + "/a.key >/dev/null 2>&1").c_str()), 0)
      << "the minisign program (scripts/install-deps.sh installs it)";
  ASSERT_EQ(std::system(("minisign -G -W -p " + q + "/b.pub -s " + q + "/b.key >/dev/null 2>&1").c_str()), 0);
  std::string installer(300'000, '\0');
  // Since 131 is odd, the pattern runs through all 256 byte values before it repeats (0, 131, 6,
  // 137, ...), so zero bytes and line ends are covered too.
  for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>((i * 131) & 0xFF);
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // minisign reads it.
  std::ofstream(dir / "setup.bin", std::ios::binary) << installer;
  ASSERT_EQ(std::system(("minisign -S -s " + q + "/a.key -m " + q + "/setup.bin -t 'harborlume 1.0.2' >/dev/null 2>&1").c_str()), 0);

  auto a = read_minisign_key(b64(read_all(dir / "a.pub")));
  auto b = read_minisign_key(b64(read_all(dir / "b.pub")));
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string signature = b64(read_all(dir / "setup.bin.minisig"));
  EXPECT_TRUE(verify_minisign(installer, signature, *a).has_value());
  // The second key pair has an id of its own, so the call is refused before any signature is
  // checked.
  auto refused = verify_minisign(installer, signature, *b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The installer was signed with another key than this build's update key.");
  // One flipped bit in the last byte shows that the signature covers the message to its end. Only
  // the copy in memory changes.
  installer.back() ^= 1;
  EXPECT_FALSE(verify_minisign(installer, signature, *a).has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hl::platform
