#pragma once

// The application shell's updater: it reads a release feed, says whether the
// feed offers a version newer than the running one, downloads the offered
// installer while reporting each received piece, checks the installer against
// the build's update key (a minisign Ed25519 signature, platform/minisign.hpp,
// whose trusted comment names the version, see installer_comment) and starts it.
//
// The release feed is a JSON document:
//   {"version": "1.0.2", "notes": "...", "pub_date": "2025-03-04T05:06:07Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}}}
// A feed answered with 204 No Content offers nothing.
//
// Only TLS-secured web addresses (https) are fetched; on this host a plain
// http address on the loopback interface (127.0.0.0/8, [::1]) is accepted as
// well, where the local stand-ins of the update site live.
//
// On this host the installer is not run: install() checks the signature
// again, writes the installer to a file of its own in the user's own
// temporary folder (a 0700 folder refused when another account owns it),
// checks the written file once more through a descriptor it holds, and
// records its start in the action journal (host-actions.log, with the install
// mode and the relaunch request), then ends the process through the settings'
// end_process. Nothing of the program is replaced.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hl::platform {

// A version number as the updater orders them: major.minor.patch and the
// pre-release identifiers, in the precedence of semantic versioning
// (1.0.2-beta.1 is newer than 1.0.1 and older than 1.0.2). Build metadata
// ("+...") takes no part in the order.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // empty: a release

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Reads a version text leniently: white space around it and every leading
// lower-case "v" are dropped; the first three dot-separated numbers are the
// triple (missing ones count as 0; one leading "+" is accepted; an empty part,
// any other character or a value beyond 64 bits counts as 0); what follows the
// first "-" is the pre-release, up to a "+".
//   "v1.2.3" -> 1.2.3   "1.2" -> 1.2.0   "1.2.3-beta.1" -> 1.2.3-beta.1   "" -> 0.0.0
Version parse_version(std::string_view text);

// A date-time with its UTC offset, as a release's publication date.
struct UpdateDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC is positive
};

// An RFC 3339 date-time ("2025-03-04T05:06:07.5+02:00"); none when malformed.
std::optional<UpdateDate> parse_rfc3339(std::string_view text);

// One offered update, as a check returns it.
struct Update {
  std::string version;              // as the feed gives it
  std::optional<std::string> body;  // the release notes
  std::optional<UpdateDate> date;   // the publication date
  std::string download_url;
  std::string signature;  // base64 text of the installer's minisign signature file
  // Ask the installer to start the program again afterwards (with the
  // program's current arguments). On by default.
  bool relaunch = true;
  // Carried from the updater that found the update, for install().
  std::string public_key;
  std::string install_mode;
};

// The installer install() starts once it has checked the file on disk.
struct InstallerStart {
  std::filesystem::path file;  // where it was written
  // A path naming the checked file itself, held open (/proc/self/fd/N): a
  // program started through it is the checked installer, even when `file`
  // now names another.
  std::string exec_path;
  std::string install_mode;
  std::string version;
  // The program's own arguments, for a start after the installer; none: no relaunch.
  std::optional<std::vector<std::string>> relaunch_arguments;
};

// What an updater is built from: the application configuration's updater
// settings and the running version.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // feed addresses, tried in order
  std::string public_key;              // base64 text of the minisign public key file
  std::string install_mode = "quiet";
  std::string current_version;
  // Ends the process once the installer has been started; install() returns
  // only when this does (tests). Empty: the process exits with code 0.
  std::function<void()> end_process;
  // Starts the checked installer (see InstallerStart); the error is the
  // reason, without a final full stop. Empty: the start is recorded in the
  // action journal.
  std::function<std::expected<void, std::string>(const InstallerStart&)> start_installer;
};

// A received piece of the download: its length and the total length the
// response announced (none when it announced none).
using DownloadChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using DownloadFinished = std::function<void()>;

class Updater {
 public:
  virtual ~Updater() = default;

  // Fetches the feed: none when it offers no version newer than the running
  // one, else the update. Errors are whole sentences.
  virtual std::expected<std::optional<Update>, std::string> check() = 0;

  // Downloads the update's installer, calling `chunk` for every received piece
  // and `finished` after the last, then checks it against the update's
  // signature. Refuses an address that is not secured, a status outside
  // 200..299, a signature that does not verify and one made for another
  // version than the update's. The installer's bytes.
  virtual std::expected<std::string, std::string> download(const Update& update, const DownloadChunk& chunk,
                                                           const DownloadFinished& finished) = 0;

  // Checks the signature again and starts the installer; on success the
  // process ends (see UpdaterSettings::end_process).
  virtual std::expected<void, std::string> install(const Update& update, std::string_view installer) = 0;
};

// The builder the application hands out: the configured settings, whose
// endpoint list may be replaced before the updater is built.
class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterSettings settings) : settings_(std::move(settings)) {}

  // Replaces the endpoint list; refused (and left as it was) when the list is
  // empty or an address is not secured.
  std::expected<void, std::string> endpoints(std::vector<std::string> urls);

  // The updater; refused when the endpoint list is empty or holds an address
  // that is not secured, or the public key is not a minisign Ed25519 key.
  // Without a public key the updater reads feeds but refuses every download
  // and install.
  std::expected<std::unique_ptr<Updater>, std::string> build() const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
};

// The feed's key for this host's installers, e.g. "linux-x86_64".
std::string_view update_target();

// True for an https address, and on this host for an http address on the
// loopback interface.
bool is_secured_address(std::string_view url);

// The same as the updater's refusal, for every fetch from the update site:
// "The address <url> is not a TLS-secured web address."
std::expected<void, std::string> secured_address(std::string_view url);

// The trusted comment every installer is signed with (minisign -t): the
// version it installs, "Harborlume <version>" with the version as the feed
// gives it. download() and install() refuse an installer whose signed comment
// is not the offered version's, exactly.
std::string installer_comment(std::string_view version);

// Reads a feed document: none when it offers nothing newer than `current`
// (the running version); the error names what is wrong with it.
std::expected<std::optional<Update>, std::string> read_release_feed(std::string_view json_text,
                                                                     std::string_view feed_url,
                                                                     std::string_view current);

// Where install() writes the installer of an update: a file in
// <the user's own temporary folder>/Harborlume/updates named after the download address's last segment
// (letters, digits, ".", "-" and "_" only), else "Harborlume-<version>-setup".
std::string installer_file_name(const Update& update);

}  // namespace hl::platform
