#include "mirror/feature.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "lib/app_state.hpp"
#include "lib/threads.hpp"
#include "mirror/ingest.hpp"
#include "mirror/session.hpp"
#include "mirror/viewer.hpp"
#include "server/lan_routes.hpp"

namespace hl::mirror {
namespace {

Answer body_stop_mirror(MirrorFeature& mirror, const CommandContext&) {
  return nlohmann::json(stop_mirror(mirror)).dump();
}

Answer body_get_mirror_status(const MirrorFeature& mirror, const CommandContext&) {
  return write_compact(get_mirror_status(mirror));
}

Answer body_set_mirror_volume(MirrorFeature& mirror, const CommandContext& call) {
  const float stored = set_mirror_volume(mirror, call.args.number(0));
  // The shortest text that reads back as the stored float: 0.35, not 0.3499999940395355.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, stored);
  (void)ec;
  return std::string(text, end);
}

// The page opens the viewer socket with this token: the socket's own proof
// that it is this user's page (see server::mirror_viewer_token).
Answer body_get_mirror_viewer_token(const CommandContext&) {
  std::string token = server::mirror_viewer_token();
  if (token.empty()) return std::unexpected(std::string("The mirror viewer could not draw its token."));
  return nlohmann::json(std::move(token)).dump();
}

}  // namespace

MirrorFeature::MirrorFeature(MirrorClock clock, AudioOutputOpener opener, IngestLimits limits)
    : CLOCK(std::move(clock)), OPENER(std::move(opener)), LIMITS(limits) {}

MirrorFeature::~MirrorFeature() {
  MIRROR_AUDIO.set(nullptr);
  playback_threads.wait_all();
}

// The arguments of its commands, by their keys.
constexpr ArgSpec kVolume[] = {{"volume", ArgType::number}};

PageCommands commands(MirrorFeature& mirror) {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"stop_mirror", async, {}, kNoState, as_task, prompt,
       [&mirror](const CommandContext& call) { return body_stop_mirror(mirror, call); }},
      {"get_mirror_status", async, {}, kNoState, as_task, prompt,
       [&mirror](const CommandContext& call) { return body_get_mirror_status(mirror, call); }},
      {"set_mirror_volume", async, kVolume, kNoState, as_task, prompt,
       [&mirror](const CommandContext& call) { return body_set_mirror_volume(mirror, call); }},
      {"get_mirror_viewer_token", async, {}, kNoState, as_task, prompt, body_get_mirror_viewer_token},
  };
}

AccountSteps account_steps(MirrorFeature& mirror) {
  using enum AccountTransition;
  // The running ingest stops too; the next connection that passes
  // authentication starts afresh.
  const auto end_session = [&mirror](TransitionRun&) {
    mirror.MIRROR_STOP.set(true);
    end_mirror_session(mirror);
  };
  return {
      {sign_out, "mirror: session ended", end_session},
      {phone_signed_out, "mirror: session ended", end_session},
  };
}

server::RawConnectionHandler ingest_handler(MirrorFeature& mirror) {
  return [&mirror](std::unique_ptr<server::RawConnection> conn) {
    mirror_connection_task(mirror, std::move(conn), this_pc_uuid());
  };
}

server::RouteTable routes() {
  using server::BodyKind, server::RouteProof;
  return {{.id = server::Route::mirror_view, .name = "GET /mirror/view", .method = "GET",
           .segments = {"mirror", "view"}, .exact = true, .body = BodyKind::none, .body_limit = server::kNoBodyLimit,
           .headers = server::RouteHeaders::websocket, .proof = RouteProof::viewer_token,
           // The upgrade: the connection hands its socket to viewer_handler().
           .handler = [](const server::RouteContext&, const server::RoutedRequest&,
                         const std::optional<PairingSession>&) -> std::optional<server::LanReply> {
             return server::LanReply::empty(101);
           }}};
}

server::MirrorViewerHandler viewer_handler(MirrorFeature& mirror) {
  return [&mirror](std::shared_ptr<server::ViewerSocket> socket) { mirror_viewer_socket(mirror, *socket); };
}

void start_watchdog(MirrorFeature& mirror) {
  spawn_detached("mirror watchdog", [&mirror] { run_mirror_watchdog(mirror, std::stop_token{}); });
}

}  // namespace hl::mirror
