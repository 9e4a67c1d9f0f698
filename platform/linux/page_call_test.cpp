/*
 * Feeds request bodies to parse_deep_links and parse_drag_drop and compares what comes back with a
 * table of expected results. An accepted body must return exactly the compact JSON text in the
 * table, and a refused one must return nullopt. The parsers keep no state between calls, so rows
 * can be added or reordered freely.
 */
#include "page_call.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace hl::platform {
namespace {

TEST(DeepLinkBody, TakesOnlyAListOfTheProgramsLinks) {
  const std::string long_link = "harborlume://x?" + std::string(8192 - 15, 'a');
  std::string seventeen = "{\"urls\":[";
  // The comma goes before each entry but the first, so the JSON stays valid and only the count, 17
  // against a limit of 16, refuses it.
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"harborlume://a\"";
  seventeen += "]}";
  const struct {
    std::string body;
    // Letter case in an accepted scheme is kept, not normalised.
    std::optional<std::string> links;
  } cases[] = {
      {R"({"urls":["harborlume://magic-link?code=abc"]})", R"(["harborlume://magic-link?code=abc"])"},
      {R"({"urls":["HarborLume://email-confirmed","harborlume://x"]})", R"(["HarborLume://email-confirmed","harborlume://x"])"},
      {"{\"urls\":[\"" + long_link + "\"]}", "[\"" + long_link + "\"]"},
      {"{\"urls\":[\"" + long_link + "b\"]}", std::nullopt},  // one byte too long
      {seventeen, std::nullopt},
      {R"({"urls":[]})", std::nullopt},
      {R"({"urls":"harborlume://x"})", std::nullopt},
      {R"({"urls":[1]})", std::nullopt},
      {R"({"urls":["https://example.test/"]})", std::nullopt},
      {R"({"urls":["harborlume:/x"]})", std::nullopt},
      {R"({"urls":["harborlume://a"],"urls":["harborlume://b"]})", std::nullopt},  // a key given twice
      {R"(["harborlume://x"])", std::nullopt},
      {"{\"urls\":[\"harborlume://x\"]", std::nullopt},
      {"{\"urls\":[\"harborlume://x\"],\"deep\":" + std::string(100, '[') + std::string(100, ']') + "}", std::nullopt},
      {"", std::nullopt},
  };
  // One body runs past 8 KiB, so a failure prints just its first 80 bytes.
  for (const auto& c : cases) EXPECT_EQ(parse_deep_links(c.body), c.links) << c.body.substr(0, 80);
}

TEST(DragDropBody, TakesAKindAndAbsolutePaths) {
  const struct {
    std::string body;
    // Type comes before paths, and paths is present even when the body gave none.
    std::optional<std::string> payload;
  } cases[] = {
      {R"({"type":"drop","paths":["/home/ann/a.txt","/home/ann/dir"]})", R"({"type":"drop","paths":["/home/ann/a.txt","/home/ann/dir"]})"},
      {R"({"type":"enter","paths":["/x"]})", R"({"type":"enter","paths":["/x"]})"},
      {R"({"type":"leave"})", R"({"type":"leave","paths":[]})"},
      {R"({"type":"drag","paths":["/x"]})", std::nullopt},
      {R"({"type":"drop","paths":["relative.txt"]})", std::nullopt},
      {R"({"type":"drop","paths":[""]})", std::nullopt},
      {R"({"type":"drop","paths":"/x"})", std::nullopt},
      {R"({"type":"drop","paths":[1]})", std::nullopt},
      {R"({"paths":["/x"]})", std::nullopt},
      {R"({"type":"drop","type":"leave"})", std::nullopt},  // a key given twice
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_drag_drop(c.body), c.payload) << c.body;
}

}  // namespace
}  // namespace hl::platform
