/*
 * Runs mirror_viewer_socket on background threads against fake sockets and checks what each one
 * receives from the shared channel. A test opens its viewers, waits until their receivers are
 * counted, and only then publishes, so that no item goes out before a viewer has subscribed.
 * Sending happens on the viewer's thread, which is why results are polled with eventually.
 */
#include "mirror/viewer.hpp"

#include <thread>

#include "mirror/testing/test_support.hpp"

namespace hl::mirror {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeViewer;
using Message = FakeViewer::Message;

class MirrorViewerTest : public testing::MirrorFixture {
 protected:
  // Serves a viewer on a thread of its own until it ends.
  struct Running {
    std::shared_ptr<FakeViewer> socket = std::make_shared<FakeViewer>();
    // Joins on destruction, and the function it runs takes no stop token, so a test ends the
    // viewer by closing the socket or failing its sends before Running goes away.
    std::jthread thread;
    MirrorFeature& mirror;
    bool subscribed_before(std::size_t n) const { return mirror.MIRROR_FRAMES.receiver_count() >= n; }
  };
  std::unique_ptr<Running> open_viewer(std::size_t expected_receivers) {
    auto r = std::make_unique<Running>(Running{.mirror = mirror});
    r->thread = std::jthread([this, s = r->socket] { mirror_viewer_socket(mirror, *s); });
    // The count covers the whole channel, not this viewer: the second viewer of a test has to wait
    // for 2.
    EXPECT_TRUE(eventually([&] { return mirror.MIRROR_FRAMES.receiver_count() >= expected_receivers; }));
    return r;
  }
  void publish_video(std::string bytes) {
    auto buf = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    mirror.MIRROR_FRAMES.send(MirrorFrame{MirrorFrame::Video{buf}});
  }
  void publish_text(std::string json) { mirror.MIRROR_FRAMES.send(MirrorFrame{MirrorFrame::Text{std::move(json)}}); }
};

TEST_F(MirrorViewerTest, WithoutASessionTheFirstMessageIsTheFirstFrame) {
  auto v = open_viewer(1);
  // The explicit length 5 is needed because the literal holds zero bytes; without it the string
  // would end at the first one and be empty.
  publish_video(std::string("\0\0\0\x01\x65", 5));
  publish_text(R"({"orientation":"portrait","width":1,"height":2,"fps":3,"bitrate":9})");
  ASSERT_TRUE(eventually([&] { return v->socket->messages().size() == 2; }));
  EXPECT_EQ(v->socket->messages(),
            (std::vector<Message>{{true, std::string("\0\0\0\x01\x65", 5)},
                                  {false, R"({"orientation":"portrait","width":1,"height":2,"fps":3,"bitrate":9})"}}));
  v->socket->close();
  v->thread.join();
  EXPECT_TRUE(eventually([&] { return mirror.MIRROR_FRAMES.receiver_count() == 0; }));
}

TEST_F(MirrorViewerTest, DuringASessionTheSizeComesFirstAndTwoViewersGetTheSame) {
  start_mirror_session(mirror, 1, "x");
  apply_mirror_metadata(mirror, MirrorMetadata{.orientation = "landscape_right", .width = 2532, .height = 1170, .fps = 60});
  auto a = open_viewer(1);
  auto b = open_viewer(2);
  for (int i = 0; i < 50; ++i) publish_video(std::string(100 + i, static_cast<char>(i)));
  ASSERT_TRUE(eventually([&] { return a->socket->messages().size() == 51 && b->socket->messages().size() == 51; }));
  EXPECT_EQ(a->socket->messages()[0],
            (Message{false, R"({"fps":60,"height":1170,"orientation":"landscape_right","width":2532})"}));
  EXPECT_EQ(a->socket->messages(), b->socket->messages());
  // One text message plus 50 frames makes 51 messages. The last frame has i = 49, so it is 100 +
  // 49 = 149 bytes long.
  EXPECT_EQ(a->socket->messages()[50], (Message{true, std::string(149, static_cast<char>(49))}));
  a->socket->close();
  b->socket->close();
}

TEST_F(MirrorViewerTest, ASlowViewerSkipsWhatItMissedAndStaysOpen) {
  auto v = open_viewer(1);
  v->socket->hold(true);
  publish_video("frame-0");
  // Frame 0 must have left the channel before the others are published, otherwise it would count
  // among the queued items.
  ASSERT_TRUE(eventually([&] { return v->socket->waiting_senders() == 1; })) << "the viewer is stuck sending frame 0";
  // 300 more while it is stuck: the channel keeps the newest 256.
  for (int i = 1; i <= 300; ++i) publish_video("frame-" + std::to_string(i));
  v->socket->hold(false);
  // Frame 0 plus the 256 kept items. Of 300 queued, 300 - 256 = 44 are lost, so frame 45 follows
  // frame 0.
  ASSERT_TRUE(eventually([&] { return v->socket->messages().size() == 257; }));
  auto m = v->socket->messages();
  EXPECT_EQ(m[0].data, "frame-0");
  EXPECT_EQ(m[1].data, "frame-45") << "items 1 to 44 were skipped";
  EXPECT_EQ(m[256].data, "frame-300");
  EXPECT_TRUE(v->socket->is_open());
  publish_video("frame-301");
  ASSERT_TRUE(eventually([&] { return v->socket->messages().size() == 258; }));
  v->socket->close();
}

TEST_F(MirrorViewerTest, AFailedSendEndsThatViewerOnly) {
  auto bad = open_viewer(1);
  auto good = open_viewer(2);
  bad->socket->fail_sends();
  publish_video("a");
  // The join returns without a close because the failed send makes the serving loop return.
  bad->thread.join();  // ends by itself
  publish_video("b");
  ASSERT_TRUE(eventually([&] { return good->socket->messages().size() == 2; }));
  good->socket->close();
}

}  // namespace
}  // namespace hl::mirror
