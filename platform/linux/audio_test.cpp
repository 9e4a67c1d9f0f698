/*
 * Checks the audio output mainly through its null sink, which the fixture selects with
 * HL_AUDIO_OUTPUT=null. Accepted buffers end up in two files, raw float samples and one log line
 * per buffer, and the two helpers read these back for comparison. The fixture deletes both files
 * before a test starts, so what is read back comes from that test alone. The last test runs
 * outside the fixture and lets the default choice stand.
 */
#include "platform/audio.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

// The division drops a trailing partial float, and a missing file gives an empty vector: six
// samples are 24 bytes, so 24 / 4 = 6.
std::vector<float> recorded_samples() {
  std::ifstream in(null_audio_samples_path(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::vector<std::string> recorded_lines() {
  std::ifstream in(null_audio_log_path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class NullAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HL_AUDIO_OUTPUT", "null", 1);
    // Removing a file that does not exist is no error here, so the first run passes too.
    fs::remove(null_audio_log_path());
    fs::remove(null_audio_samples_path());
  }
  // The environment belongs to the whole process; left set, it would steer the later test of the
  // default output to the null sink.
  void TearDown() override { ::unsetenv("HL_AUDIO_OUTPUT"); }
};

TEST_F(NullAudio, RecordsEachBufferAsItWouldPlayIt) {
  auto output = open_default_audio_output();
  ASSERT_TRUE(output) << output.error();
  auto queue = (*output)->create_queue();
  ASSERT_TRUE(queue) << queue.error();
  auto& q = **queue;
  ASSERT_TRUE(q.append({0.5f, -0.25f, 1.0f, -1.0f}, 2, 48'000));
  q.set_volume(0.5f);
  ASSERT_TRUE(q.append({0.5f, -0.5f}, 1, 44'100));
  // Nothing is left queued straight after the appends, with no wait for playing time.
  EXPECT_EQ(q.queued(), 0u);
  q.stop();

  // The volume applies to buffers appended after it was set: the first keeps its values, the
  // second becomes 0.5 * 0.5 = 0.25. These values are exact in binary, so comparing with == holds.
  EXPECT_EQ(recorded_samples(), (std::vector<float>{0.5f, -0.25f, 1.0f, -1.0f, 0.25f, -0.25f}));
  auto lines = recorded_lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  EXPECT_TRUE(std::regex_search(lines[0], time)) << lines[0];
  // The samples are counted across channels: two stereo frames make 4.
  EXPECT_TRUE(lines[0].ends_with(" rate=48000 channels=2 samples=4 volume=1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" rate=44100 channels=1 samples=2 volume=0.5")) << lines[1];
}

TEST_F(NullAudio, RefusesFormatsNoDeviceTakes) {
  auto output = open_default_audio_output();
  ASSERT_TRUE(output);
  auto queue = (*output)->create_queue();
  ASSERT_TRUE(queue);
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    const char* error;  // null: accepted
  } cases[] = {
      {2, 8'000, nullptr},
      {2, 192'000, nullptr},
      {2, 7'999, "Sound at 7999 Hz cannot be played; 8,000 to 192,000 Hz can."},
      {2, 192'001, "Sound at 192001 Hz cannot be played; 8,000 to 192,000 Hz can."},
      {0, 48'000, "Sound with 0 channels cannot be played; 1 or 2 can."},
      {3, 48'000, "Sound with 3 channels cannot be played; 1 or 2 can."},
  };
  for (const auto& c : cases) {
    // Six values divide evenly by 1, 2 and 3 channels, so a refusal comes from the format and not
    // from an incomplete frame.
    auto r = (*queue)->append({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, c.channels, c.rate);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.rate;
    } else {
      ASSERT_FALSE(r) << c.rate;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The two accepted formats leave a line each, the refused ones none.
  EXPECT_EQ(recorded_lines().size(), 2u);
}

TEST_F(NullAudio, LivesInTheLocalDataFolder) {
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(null_audio_log_path(), fs::path(data) / "Harborlume" / "audio-out.log");
  EXPECT_EQ(null_audio_samples_path(), fs::path(data) / "Harborlume" / "audio-out.f32");
}

// Without a choice the stream comes from the sound module, loaded here: the
// default device, or the null sink on a machine without one.
TEST(Audio, OpensTheDefaultOutputThroughTheSoundModule) {
  auto output = open_default_audio_output();
  ASSERT_TRUE(output) << output.error();
  auto queue = (*output)->create_queue();
  ASSERT_TRUE(queue) << queue.error();
  // A refused format lets the test reach a real device without playing anything.
  auto refused = (*queue)->append({0.0f, 0.0f, 0.0f}, 3, 48'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Sound with 3 channels cannot be played; 1 or 2 can.");
  (*queue)->stop();
}

}  // namespace
}  // namespace hl::platform
