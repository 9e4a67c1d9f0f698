#include "embedded_ui/assets.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "embedded_ui/config.hpp"
#include "embedded_ui/context.hpp"
#include "embedded_ui/serve.hpp"

namespace hl::embedded_ui {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string header(const platform::PageAsset& a, std::string_view name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return {};
}

// Every file of the built page is in the table, and comes back byte for byte.
TEST(EmbeddedAssets, EveryBuiltFileIsFoundWhole) {
  std::set<std::string> built;
  for (const auto& e : fs::recursive_directory_iterator(HL_PAGE_DIST)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), HL_PAGE_DIST).generic_string();
    built.insert(key);
    auto got = get_asset(kEmbeddedAssets, key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, read_all(e.path())) << key;
  }
  EXPECT_EQ(built.size(), list_assets(kEmbeddedAssets).size());
  // The logo, the noise texture, the three documents and 56 wallpapers in three sizes.
  EXPECT_EQ(built.size(), 173u);
  EXPECT_TRUE(built.contains("/wallpapers/cobalt-halo.webp"));
  EXPECT_TRUE(built.contains("/wallpapers/thumbs/cobalt-halo@2x.webp"));
}

TEST(EmbeddedAssets, KeysAreExactBytes) {
  EXPECT_TRUE(get_asset(kEmbeddedAssets, "/index.html"));
  for (const char* key : {"/Index.html", "/INDEX.HTML", "index.html", "/index.html ", "/index.htm", ""})
    EXPECT_FALSE(get_asset(kEmbeddedAssets, key)) << key;
}

TEST(EmbeddedAssets, TheWallpaperIsAWebPOfItsSize) {
  auto webp = get_asset(kEmbeddedAssets, "/wallpapers/cobalt-halo.webp");
  ASSERT_TRUE(webp);
  ASSERT_GT(webp->size(), 30u);
  EXPECT_EQ(webp->substr(0, 4), "RIFF");
  EXPECT_EQ(webp->substr(8, 4), "WEBP");
  // A lossy VP8 frame: width and height, 14 bits each, after the start code.
  ASSERT_EQ(webp->substr(12, 4), "VP8 ");
  auto u8 = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>((*webp)[i])); };
  EXPECT_EQ((u8(26) | u8(27) << 8) & 0x3fff, 966u);
  EXPECT_EQ((u8(28) | u8(29) << 8) & 0x3fff, 2100u);
}

TEST(EmbeddedAssets, EveryDocumentGetsTheBundleHash) {
  auto html = get_asset(kEmbeddedAssets, "/index.html");
  ASSERT_TRUE(html);
  for (const char* key : {"/index.html", "/hl.png", "/nothing"}) {
    auto hashes = asset_hashes(kEmbeddedAssets, key);
    ASSERT_EQ(hashes.size(), 1u) << key;
    EXPECT_EQ(hashes[0].size(), 53u);
    EXPECT_TRUE(hashes[0].starts_with("'sha256-"));
  }
}

// "/" and paths the page routes itself answer the entry document with the policy.
TEST(EmbeddedAssets, UnknownPathsAnswerTheEntryDocument) {
  auto index = get_asset(kEmbeddedAssets, "/index.html");
  ASSERT_TRUE(index);
  const std::string policy(kAppConfiguration.content_security_policy);
  std::string expected = policy_with_hashes(policy, asset_hashes(kEmbeddedAssets, "/index.html"));
  for (const char* path : {"/", "", "/settings", "/settings/account?x=1", "/%69ndex.html"}) {
    auto a = serve_path(kEmbeddedAssets, policy, path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->body, *index) << path;
    EXPECT_EQ(a->content_type, "text/html") << path;
    EXPECT_EQ(header(*a, "Content-Security-Policy"), expected) << path;
  }
  EXPECT_NE(expected.find("script-src 'self' 'sha256-"), std::string::npos);
  auto png = serve_path(kEmbeddedAssets, policy, "/hl.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->content_type, "image/png");
  EXPECT_EQ(header(*png, "Content-Security-Policy"), "");
}

TEST(EmbeddedAssets, PolicyHasItsSevenDirectivesInOrder) {
  std::string_view csp = kAppConfiguration.content_security_policy;
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' https://"));
  EXPECT_NE(csp.find("; connect-src 'self' https://*."), std::string_view::npos);
  EXPECT_NE(csp.find(" http://127.0.0.1:* ws://127.0.0.1:*; frame-src 'none'; font-src 'self' data: https://"), std::string_view::npos);
  EXPECT_TRUE(csp.ends_with(";"));
}

TEST(EmbeddedAssets, ContentTypesByKind) {
  struct Case { const char* key; const char* type; };
  for (auto c : {Case{"/index.html", "text/html"}, Case{"/assets/index-x.js", "text/javascript"}, Case{"/assets/index-x.css", "text/css"},
                 Case{"/hl.png", "image/png"}, Case{"/wallpapers/a.webp", "image/webp"}})
    EXPECT_EQ(content_type_of(c.key), c.type) << c.key;
}

std::string compress(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// A stream that does not decompress whole counts as a missing entry.
TEST(EmbeddedAssets, BrokenStreamsAreMissingEntries) {
  std::string good = compress(std::string(10'000, 'a') + "end");
  std::string blob = good + good.substr(0, good.size() / 2) + "garbage!" + good + "x";
  const std::size_t g = good.size();
  const std::size_t half = g / 2;
  const AssetEntry files[] = {
      {"/cut", g, half, 10'003},                   // the stream ends early
      {"/good", 0, g, 10'003},
      {"/junk", g + half, 8, 8},                    // not brotli at all
      {"/out-of-range", 0, blob.size() + 1, 1},     // past the blob
      {"/trailing", g + half + 8, g + 1, 10'003},   // a whole stream and one byte more
      {"/wrong-size", 0, g, 10'004},
  };
  AssetTable t{files, {}, {}, reinterpret_cast<const unsigned char*>(blob.data()), blob.size()};
  EXPECT_TRUE(get_asset(t, "/good"));
  for (const char* key : {"/cut", "/junk", "/out-of-range", "/trailing", "/wrong-size"}) EXPECT_FALSE(get_asset(t, key)) << key;
  // Nothing to serve, not even the entry document.
  EXPECT_FALSE(serve_path(t, "default-src 'self';", "/"));
}

TEST(AppContext, CarriesTheConfigurationAndThePage) {
  auto ctx = build_app_context_on_own_thread(kEmbeddedAssets);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->package.name, "Harborlume Desktop");
  EXPECT_EQ(ctx->package.version, (SemVer{1, 0, 1, "", ""}));
  EXPECT_LT(ctx->package.version, (SemVer{1, 0, 2, "", ""}));
  EXPECT_GT(ctx->package.version, (SemVer{1, 0, 0, "", ""}));
  EXPECT_EQ(ctx->package.description, "A seamless bridge between IOS and Windows");
  EXPECT_EQ(ctx->config->main_window.label, "main");
  EXPECT_FALSE(ctx->config->main_window.visible);
  EXPECT_FALSE(ctx->config->main_window.decorations);
  EXPECT_EQ(ctx->config->main_window.min_width, 800u);
  ASSERT_TRUE(ctx->default_window_icon);
  EXPECT_EQ(ctx->default_window_icon->width, 64u);
  EXPECT_EQ(ctx->default_window_icon->rgba.size(), 64u * 64u * 4u);
  EXPECT_FALSE(ctx->tray_icon);
  EXPECT_EQ(ctx->assets->files.size(), kEmbeddedAssets.files.size());
  ASSERT_EQ(ctx->config->deep_link_schemes.size(), 1u);
  EXPECT_EQ(ctx->config->deep_link_schemes[0], "harborlume");
  EXPECT_EQ(ctx->config->updater.pubkey.size(), 152u);
}

TEST(AppContext, VersionsParseStrictly) {
  EXPECT_TRUE(parse_semver("1.0.1"));
  EXPECT_EQ(parse_semver("1.2.3-beta.1+abc")->pre, "beta.1");
  EXPECT_LT(*parse_semver("1.0.1-rc.1"), *parse_semver("1.0.1"));
  for (const char* bad : {"", "1", "1.0", "1.0.x", "01.0.1", "1..1", "1.0.1.2"}) EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace hl::embedded_ui
