/*
 * Finds a newer release in a feed, downloads its installer and starts it once its signature has
 * been checked. UpdaterBuilder tests the addresses and the key, then builds a HostUpdater on
 * copies of them. check turns a feed into an Update through read_release_feed, download fetches
 * and verifies the bytes in memory, and install verifies them again, saves them, verifies the
 * saved file and starts it. The Update and the bytes pass through the caller between these calls,
 * which is why install repeats the check. Failures come back as whole sentences.
 */
#include "platform/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/held_file.hpp"
#include "platform/minisign.hpp"
#include "platform/ownership.hpp"
#include "platform/power.hpp"
#include "update_fetch.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
// Limits both the download held in memory and the file read back by read_held.
constexpr std::size_t kMaxInstallerBytes = 512u * 1024u * 1024u;
constexpr std::chrono::milliseconds kFeedTimeout{20'000};
constexpr std::string_view kNoKey = "This build has no update key, so no installer can be checked.";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The program's own arguments, for a relaunch after the installer.
std::vector<std::string> own_arguments() {
  // The kernel ends each argument with a NUL byte, so splitting there keeps spaces and empty
  // arguments whole: "app", "--x" and "" stay three entries. If the file cannot be read the list
  // is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program itself
  return args;
}

// The whole content of a held file, read through its descriptor.
std::expected<std::string, std::string> read_held(HeldFile& held) {
  std::string out;
  std::uint8_t buf[64 * 1024];
  while (true) {
    auto n = held.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
    // Tested after the append, so out can pass the limit by at most one 64 KiB buffer before this
    // fails.
    if (out.size() > kMaxInstallerBytes) return std::unexpected(std::string("The installer file grew."));
  }
}

// The stand-in installer: its start is recorded, nothing is replaced.
std::expected<void, std::string> record_start(const InstallerStart& start) {
  std::string relaunch = "relaunch off";
  // dump() without an indent writes the arguments as one quoted array and escapes line breaks,
  // which keeps them on the journal's single line.
  if (start.relaunch_arguments) relaunch = "relaunch with " + nlohmann::json(*start.relaunch_arguments).dump();
  std::string line = "run installer " + start.file.string() + " (mode " + start.install_mode + ", version " +
                     start.version + ", " + relaunch + ")";
  if (auto journaled = journal_host_action(line); !journaled)
    return std::unexpected(std::system_category().message(static_cast<int>(journaled.error())) + ".");
  return {};
}

// The installer checked against the update's signature, and signed for the
// version the feed offers: whoever answers the feed could otherwise offer an
// older signed installer as a newer version.
std::expected<void, std::string> check_installer(std::string_view installer, const Update& update,
                                                 const MinisignKey& key) {
  auto comment = verify_minisign(installer, update.signature, key);
  if (!comment) return std::unexpected(comment.error());
  // The texts must match exactly: a feed offering "v1.0.2" is refused when the signature was made
  // for "1.0.2", though both parse to the same version.
  if (*comment != installer_comment(update.version))
    return std::unexpected("The installer is signed as \"" + *comment + "\", not as \"" +
                           installer_comment(update.version) + "\" that the release feed offers.");
  return {};
}

// Keeps only its settings and the key parsed at build time. Nothing is remembered between check,
// download and install, so the caller carries the Update from one to the next.
class HostUpdater final : public Updater {
 public:
  HostUpdater(UpdaterSettings settings, std::optional<MinisignKey> key) : settings_(std::move(settings)), key_(key) {}

  std::expected<std::optional<Update>, std::string> check() override {
    std::string last_error = "No release feed answered.";
    // The feeds are tried in order, and the first readable answer decides even if it offers
    // nothing newer. Only a failure moves on to the next feed, and the last failure is the one
    // reported.
    for (const std::string& url : settings_.endpoints) {
      std::string body;
      update_fetch::Options options;
      options.total_timeout = kFeedTimeout;
      options.max_bytes = kMaxFeedBytes;
      auto head = update_fetch::get(url, options, [&](std::string_view piece, const update_fetch::Head&) {
        body.append(piece);
        return true;
      });
      if (!head) {
        last_error = head.error();
        continue;
      }
      // A 204 says there is no update. It has no body, so it must be handled before the JSON is
      // read.
      if (head->status == 204) return std::optional<Update>();
      if (head->status < 200 || head->status > 299) {
        last_error = "The release feed at " + url + " answered with status " + std::to_string(head->status) + ".";
        continue;
      }
      auto update = read_release_feed(body, url, settings_.current_version);
      if (!update) {
        last_error = update.error();
        continue;
      }
      // The Update takes the key and install mode along; install prefers them to its own settings
      // when they are not empty.
      if (*update) {
        (*update)->public_key = settings_.public_key;
        (*update)->install_mode = settings_.install_mode;
      }
      return update;
    }
    return std::unexpected(last_error);
  }

  std::expected<std::string, std::string> download(const Update& update, const DownloadChunk& chunk,
                                                   const DownloadFinished& finished) override {
    if (!key_) return std::unexpected(std::string(kNoKey));
    // This address came from the feed, not from the endpoints checked at build time, so it is
    // tested before anything is requested.
    if (auto secured = secured_address(update.download_url); !secured) return std::unexpected(secured.error());
    std::string bytes;
    update_fetch::Options options;
    options.max_bytes = kMaxInstallerBytes;
    // chunk is told the size of this piece, not a running total, so the receiver has to add up.
    // The announced length is empty when the server gives none.
    auto head = update_fetch::get(update.download_url, options, [&](std::string_view piece, const update_fetch::Head& h) {
      bytes.append(piece);
      if (chunk) chunk(piece.size(), h.content_length);
      return true;
    });
    if (!head) return std::unexpected(head.error());
    if (head->status < 200 || head->status > 299)
      return std::unexpected("The download from " + update.download_url + " answered with status " +
                             std::to_string(head->status) + ".");
    // Marks the end of the transfer, not success: the signature check that follows can still fail.
    if (finished) finished();
    if (auto ok = check_installer(bytes, update, *key_); !ok) return std::unexpected(ok.error());
    return bytes;
  }

  std::expected<void, std::string> install(const Update& update, std::string_view installer) override {
    // The Update's key text may differ from the settings', so it is parsed here instead of using
    // key_.
    const std::string& key_text = update.public_key.empty() ? settings_.public_key : update.public_key;
    if (key_text.empty()) return std::unexpected(std::string(kNoKey));
    auto key = read_minisign_key(key_text);
    if (!key) return std::unexpected(key.error());
    if (auto ok = check_installer(installer, update, *key); !ok) return std::unexpected(ok.error());

    // The user's own folder, never the shared /tmp: another account could
    // make the folder first and swap the installer between its check and its start.
    auto base = user_temp_dir();
    if (!base) return std::unexpected(std::string("The installer could not be saved: no folder of this user's own."));
    const fs::path dir = *base / "Harborlume" / "updates";
    if (auto made = make_own_private_dir(dir); !made)
      return std::unexpected("The installer could not be saved: " + made.error());
    // installer_file_name lets no slash through, so the path stays directly inside dir.
    const fs::path file = dir / installer_file_name(update);
    AtomicWriteOptions mode;
    // The owner needs the execute permission to start the file; other accounts get no access.
    mode.mode = fs::perms::owner_all;
    if (auto written = write_file_atomic(file, installer, mode); !written)
      return std::unexpected("The installer could not be saved: " + written.error());
    // The file is opened once and checked as it lies on disk; the installer is
    // started from that open file, so what runs is what was checked, even
    // when the name is given to another file meanwhile.
    auto held = HeldFile::open(file);
    if (!held) return std::unexpected("The installer could not be saved: " + held.error());
    auto on_disk = read_held(*held);
    if (!on_disk) return std::unexpected("The installer could not be saved: " + on_disk.error());
    // This covers the bytes read back through held, not those passed in. held has to stay open
    // until the start below, because exec_path leads to that same open file.
    if (auto ok = check_installer(*on_disk, update, *key); !ok) return std::unexpected(ok.error());

    const std::string install_mode = update.install_mode.empty() ? settings_.install_mode : update.install_mode;
    InstallerStart start{.file = file, .exec_path = held->exec_path(), .install_mode = install_mode,
                         .version = update.version};
    // No list means no relaunch, while an empty list means a relaunch without arguments.
    if (update.relaunch) start.relaunch_arguments = own_arguments();
    auto started = settings_.start_installer ? settings_.start_installer(start) : record_start(start);
    if (!started) return std::unexpected("The installer could not be started: " + started.error());
    // When end_process is set, install returns success after calling it. Otherwise a successful
    // install does not return, and callers see only its errors.
    if (settings_.end_process) {
      settings_.end_process();
      return {};
    }
    // _Exit runs no destructors or exit handlers, so buffered stdio output is written out first.
    std::fflush(nullptr);
    std::_Exit(0);
  }

 private:
  UpdaterSettings settings_;
  std::optional<MinisignKey> key_;  // none: the build has no update key
};

// Used by both endpoints() and build(), since settings given to the builder's constructor do not
// pass through endpoints(). The first refused address is the one reported.
std::expected<void, std::string> check_endpoints(const std::vector<std::string>& urls) {
  if (urls.empty()) return std::unexpected("No release feed address is configured.");
  for (const std::string& url : urls)
    if (auto secured = secured_address(url); !secured) return secured;
  return {};
}

}  // namespace

std::expected<void, std::string> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  // Checked before the assignment, so a refused list leaves the earlier addresses in place.
  if (auto ok = check_endpoints(urls); !ok) return ok;
  settings_.endpoints = std::move(urls);
  return {};
}

std::expected<std::unique_ptr<Updater>, std::string> UpdaterBuilder::build() const {
  if (auto ok = check_endpoints(settings_.endpoints); !ok) return std::unexpected(ok.error());
  // Without a key the feed can still be read; no installer is ever accepted.
  std::optional<MinisignKey> key;
  // An empty key is accepted, but text that cannot be read as a key fails the build.
  if (!settings_.public_key.empty()) {
    auto read = read_minisign_key(settings_.public_key);
    if (!read) return std::unexpected(read.error());
    key = *read;
  }
  return std::make_unique<HostUpdater>(settings_, key);
}

// Names the entry to look up under the feed's "platforms". It is fixed when compiling, so a 32-bit
// x86 build asks for linux-i686 on a 64-bit machine too.
std::string_view update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

bool is_secured_address(std::string_view url) {
  const std::string lower = lower_ascii(url);
  if (lower.starts_with("https://")) return lower.size() > 8;
  if (!lower.starts_with("http://")) return false;
  // The loopback interface: where this host's stand-ins of the update site live.
  std::string_view rest = std::string_view(lower).substr(7);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.find('@') != std::string_view::npos) return false;
  // Tested before the port is cut off, because an IPv6 address contains colons itself.
  if (host == "[::1]" || host.starts_with("[::1]:")) return true;
  host = host.substr(0, host.find(':'));
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  // Four numeric parts are required: "127.0.0.1.example" fails at its first letter and "127.1" has
  // too few dots.
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::expected<void, std::string> secured_address(std::string_view url) {
  if (!is_secured_address(url)) return std::unexpected("The address " + std::string(url) + " is not a TLS-secured web address.");
  return {};
}

std::string installer_comment(std::string_view version) { return "Harborlume " + std::string(version); }

// Has three outcomes: an error for a feed that cannot be used, an empty optional when it offers
// nothing newer, and otherwise the filled Update.
std::expected<std::optional<Update>, std::string> read_release_feed(std::string_view json_text,
                                                                     std::string_view feed_url,
                                                                     std::string_view current) {
  const std::string where = "The release feed at " + std::string(feed_url);
  // With exceptions off, malformed text gives a discarded value, which the next line tests.
  nlohmann::json feed = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (feed.is_discarded()) return std::unexpected(where + " is not valid JSON.");
  if (!feed.is_object()) return std::unexpected(where + " is not a JSON object.");
  auto version = feed.find("version");
  if (version == feed.end() || !version->is_string() || version->get<std::string>().empty())
    return std::unexpected(where + " names no version.");

  Update update;
  update.version = version->get<std::string>();
  // Returns before the remaining fields are read, so a feed at the current version needs no
  // installer for this target. Equal versions count as not newer.
  if (!(parse_version(update.version) > parse_version(current))) return std::optional<Update>();

  // Notes of another type are ignored, whereas a pub_date that is neither null nor a valid date
  // refuses the whole feed.
  if (auto notes = feed.find("notes"); notes != feed.end() && notes->is_string()) update.body = notes->get<std::string>();
  if (auto date = feed.find("pub_date"); date != feed.end() && !date->is_null()) {
    std::optional<UpdateDate> parsed;
    if (date->is_string()) parsed = parse_rfc3339(date->get<std::string>());
    if (!parsed) return std::unexpected(where + " has a pub_date that is not an RFC 3339 date-time.");
    update.date = parsed;
  }
  const std::string target(update_target());
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(target))
    return std::unexpected(where + " has no installer for " + target + ".");
  const nlohmann::json& entry = (*platforms)[target];
  // The contains tests come first because operator[] on a const JSON object requires the key to
  // exist.
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    return std::unexpected(where + " names no installer address and signature for " + target + ".");
  update.download_url = entry["url"].get<std::string>();
  update.signature = entry["signature"].get<std::string>();
  return std::optional<Update>(std::move(update));
}

std::string installer_file_name(const Update& update) {
  std::string_view url = update.download_url;
  // The query and fragment go first, or a slash inside them would count as the last one:
  // "files/setup.bin?next=a/b" has to give "setup.bin".
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view last = url.substr(url.find_last_of('/') == std::string_view::npos ? 0 : url.find_last_of('/') + 1);
  bool usable = !last.empty() && last != "." && last != "..";
  for (char c : last) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    usable = usable && ok;
  }
  if (usable) return std::string(last);
  // Other characters are dropped, so "1.0/../2" becomes "1.0..2". The fixed text around it keeps
  // the name from being empty or "..".
  std::string version;
  for (char c : update.version)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-')
      version.push_back(c);
  return "Harborlume-" + version + "-setup";
}

}  // namespace hl::platform
