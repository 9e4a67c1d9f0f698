/*
 * Turns the operating system values read by the platform layer into one display line. The
 * formatting takes its values as arguments and reads nothing from the machine, so made-up values
 * give the same result on any host. The host variant reads first, passes a read error on
 * unchanged, and otherwise formats with the platform's family name as the fallback product.
 */
#include "support/system_info.hpp"

#include <charconv>

namespace hl::support {
namespace {

// The build as an unsigned 32-bit decimal number (digits only, one leading
// "+" allowed), or none.
std::optional<std::uint32_t> build_number(std::string_view build) {
  // std::from_chars accepts no leading plus, so one is dropped here; a second one fails the digit
  // check below.
  if (build.starts_with('+')) build.remove_prefix(1);
  if (build.empty()) return std::nullopt;
  for (char c : build)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), value);
  // 4294967296 passes the digit check but overflows 32 bits, which ends here as no number.
  if (ec != std::errc() || end != build.data() + build.size()) return std::nullopt;
  return value;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is never scanned again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string format_os_info(const platform::OsVersionValues& v, std::string_view family) {
  std::string product = v.product.value_or(std::string(family));
  const std::string display = v.display_version.value_or("");
  const std::string build = v.build.value_or("");
  // Only the product name depends on the parsed number. The build itself is printed as it came, so
  // "+22000" keeps its plus.
  if (auto number = build_number(build); number && *number > 21999) replace_all(product, "Windows 10", "Windows 11");
  std::string build_text = build;
  if (v.revision != 0) build_text += "." + std::to_string(v.revision);
  std::string version_text = display.empty() ? std::string() : " " + display;
  return product + version_text + " (build " + build_text + ")";
}

std::expected<std::string, std::string> os_info() {
  auto values = platform::os_version_values();
  if (!values) return std::unexpected(values.error());
  return format_os_info(*values, platform::kOsFamilyName);
}

}  // namespace hl::support
