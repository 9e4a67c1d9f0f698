/*
 * Builds the application context from the built-in configuration and an asset table, or returns a
 * sentence saying what failed. The version is parsed and the window label checked before anything
 * is filled in, so a caller never gets half a context. The own-thread variant does the same work
 * on a thread with a larger stack and brings the result back through a captured local.
 */
#include "embedded_ui/context.hpp"

#include <charconv>
#include <optional>

#include "platform/threads.hpp"

namespace hl::embedded_ui {
namespace {

std::optional<unsigned> number(std::string_view s) {
  // "0" passes, while "01" and an empty part do not.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so the end has to be checked too; a
  // number too large for unsigned is reported in ec.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;
// The thread's name, as the shell's generated context gives it.
constexpr std::string_view kContextThreadName = "harborlume-generated-app-context";

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata may contain a dash, so it is cut first: "1.0.0+a-b" has no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  // Without a first dot, d2 is npos as well, so one test covers both.
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::unexpected("The version " + std::string(text) + " is not a semantic version.");
  auto major = number(core.substr(0, d1));
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1));
  auto patch = number(core.substr(d2 + 1));
  if (!major || !minor || !patch) return std::unexpected("The version " + std::string(text) + " is not a semantic version.");
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::expected<AppContext, std::string> build_app_context(AssetTable assets) {
  const AppConfiguration& config = kAppConfiguration;
  auto version = parse_semver(config.version);
  if (!version) return std::unexpected(version.error());
  if (config.main_window.label != "main") return std::unexpected(std::string("The configuration has no window \"main\"."));
  AppContext ctx;
  ctx.config = &config;
  // This copies the table but not what it points to: the files, hashes and blob must outlive the
  // context.
  ctx.assets = std::make_unique<const AssetTable>(assets);
  // This host's program file has no icon resource: the window gets the shell's own.
  ctx.package = PackageInfo{config.product_name, std::move(*version), config.package_authors, config.package_description, config.package_name};
  ctx.pattern = config.pattern;
  ctx.default_window_icon = draw_program_icon(64);
  return ctx;
}

std::expected<AppContext, std::string> build_app_context_on_own_thread(AssetTable assets) {
  // Stays empty if the thread ends without storing a result, which is told apart below from a
  // thread that never ran.
  std::optional<std::expected<AppContext, std::string>> result;
  auto ran = platform::run_on_thread_with_stack(kContextStack, kContextThreadName, [&] { result = build_app_context(assets); });
  if (!ran) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  if (!result) return std::unexpected(std::string("The generated application context failed during creation."));
  return std::move(*result);
}

}  // namespace hl::embedded_ui
