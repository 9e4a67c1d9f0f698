/*
 * Checks the path of mirror sound from raw payload bytes to an output device. The decode cases
 * need only bytes, while the fixture cases push payloads through a mirror whose output is a fake
 * device that records what it was given. Playback runs on its own thread, so those cases wait on
 * the fake's counters before they look at results, and ending the session is what lets the thread
 * finish.
 */
#include "mirror/audio.hpp"

#include "mirror/testing/test_support.hpp"

namespace hl::mirror {
namespace {

using namespace std::chrono_literals;
using testing::FakeSound;

// The rate goes out high byte first, so 48,000 (0xBB80) becomes 0, 0, 0xbb, 0x80; the sample bytes
// follow as given.
Bytes payload(std::uint32_t rate, std::initializer_list<std::uint8_t> pcm) {
  Bytes out = {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
               static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
  out.insert(out.end(), pcm);
  return out;
}

TEST(MirrorAudioDecode, Payloads) {
  struct Case {
    std::string name;
    Bytes in;
    std::optional<std::uint32_t> rate;  // none: ignored
    std::vector<float> samples;
  };
  const float top = 32767.0f / 32768.0f;
  // Samples are low byte first: 0x00, 0x80 is -32,768 and gives -1.0, while 0xff, 0x7f is 32,767
  // and gives top, just under 1. The rate limits are tried on both sides of each edge.
  const std::vector<Case> cases = {
      {"shorter than the rate word", {0, 0, 0xbb}, std::nullopt, {}},
      {"only the rate word", payload(48'000, {}), std::nullopt, {}},
      {"one lone sample is half a stereo frame", payload(48'000, {1, 0}), std::nullopt, {}},
      {"5 bytes: one frame, the odd byte ignored", payload(48'000, {0x00, 0x80, 0xff, 0x7f, 0x2a}), 48'000, {-1.0f, top}},
      {"6 bytes: the half frame dropped", payload(44'100, {0x00, 0x80, 0xff, 0x7f, 1, 0}), 44'100, {-1.0f, top}},
      {"rate word 0 plays at 48 kHz", payload(0, {0, 0x40, 0, 0xc0}), 48'000, {0.5f, -0.5f}},
      {"8 kHz is the lowest", payload(8'000, {0, 0, 0, 0}), 8'000, {0.0f, 0.0f}},
      {"192 kHz is the highest", payload(192'000, {0, 0, 0, 0}), 192'000, {0.0f, 0.0f}},
      {"7,999 Hz refused", payload(7'999, {0, 0, 0, 0}), std::nullopt, {}},
      {"192,001 Hz refused", payload(192'001, {0, 0, 0, 0}), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto chunk = decode_mirror_audio(c.in);
    ASSERT_EQ(chunk.has_value(), c.rate.has_value()) << c.name;
    if (!chunk) continue;
    EXPECT_EQ(chunk->sample_rate, *c.rate) << c.name;
    EXPECT_EQ(chunk->channels, 2) << c.name;
    EXPECT_EQ(chunk->samples, c.samples) << c.name;
  }
}

class MirrorAudioTest : public testing::MirrorFixture {};

TEST_F(MirrorAudioTest, OneThreadPerSessionAtTheCurrentVolume) {
  push_mirror_audio(mirror, payload(48'000, {}));  // nothing to play: no thread
  EXPECT_FALSE(mirror.MIRROR_AUDIO.get());
  push_mirror_audio(mirror, payload(48'000, {0, 0x40, 0, 0x40}));
  // The first chunk may be played before or after this change, so only the second chunk's volume
  // is checked below.
  set_mirror_volume(mirror, 0.0f);
  push_mirror_audio(mirror, payload(44'100, {0, 0xc0, 0, 0xc0}));
  ASSERT_TRUE(sound->wait([](FakeSound& s) { return s.played.size() == 2; }));
  auto played = sound->plays();
  EXPECT_EQ(played[0].samples, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(played[0].rate, 48'000u);
  EXPECT_EQ(played[0].channels, 2);
  EXPECT_EQ(played[1].rate, 44'100u);
  EXPECT_EQ(played[1].volume, 0.0f) << "a volume change reaches the next chunk";
  EXPECT_EQ(sound->opened, 1u);

  end_mirror_session(mirror);  // drops the sender: the thread stops the queue and ends
  EXPECT_FALSE(mirror.MIRROR_AUDIO.get());
  ASSERT_TRUE(sound->wait([](FakeSound& s) { return s.stopped == 1; }));
  push_mirror_audio(mirror, payload(48'000, {0, 0, 0, 0}));
  ASSERT_TRUE(sound->wait([](FakeSound& s) { return s.played.size() == 3; }));
  EXPECT_EQ(sound->opened, 2u) << "the next session's sound starts a new thread";
}

TEST_F(MirrorAudioTest, NoMoreThanFiveBuffersWait) {
  {
    std::lock_guard lock(sound->mutex);
    // Five is the smallest count above kMaxQueuedBuffers (4); with four waiting a chunk would
    // still be played.
    sound->queued = 5;
  }
  for (int i = 0; i < 10; ++i) push_mirror_audio(mirror, payload(48'000, {0, 0, 0, 0}));
  end_mirror_session(mirror);
  // An empty list proves something only once the thread has stopped; checked earlier, it could
  // just mean that no chunk had been reached yet.
  ASSERT_TRUE(sound->wait([](FakeSound& s) { return s.stopped == 1; }));
  EXPECT_TRUE(sound->plays().empty()) << "every chunk dropped while the queue is full";
}

TEST_F(MirrorAudioTest, WithoutADeviceTheSoundIsDroppedWithOneLine) {
  // Set before the first push, because that push starts the thread that opens the device.
  sound->open_error = "no default output device";
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) push_mirror_audio(mirror, payload(48'000, {0, 0, 0, 0}));
  ASSERT_TRUE(sound->wait([](FakeSound& s) { return s.opened == 1; }));
  std::this_thread::sleep_for(100ms);  // the line follows the failed open at once
  end_mirror_session(mirror);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "📺 mirror audio: no output device (no default output device)\n");
  EXPECT_EQ(sound->opened, 1u);
}

}  // namespace
}  // namespace hl::mirror
