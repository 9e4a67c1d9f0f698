#pragma once

// The version values of the operating system, as the window's support form
// shows them: the product name, its display version, the build and its
// update revision.
//
// On this host they come from os-release (/etc/os-release, else
// /usr/lib/os-release): NAME is the product, VERSION_ID the display version,
// BUILD_ID the build (else the kernel release), and there is no update
// revision (0).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace hl::platform {

// What the product is called when the system does not say.
inline constexpr std::string_view kOsFamilyName = "Linux";

struct OsVersionValues {
  std::optional<std::string> product;
  std::optional<std::string> display_version;
  std::optional<std::string> build;
  std::uint32_t revision = 0;
};

// The values; the error is the system's text for why they could not be read,
// with its code ("No such file or directory (os error 2)").
std::expected<OsVersionValues, std::string> os_version_values();

// The values from the text of an os-release file (KEY=value lines; values
// may be quoted with "..." or '...', with backslash escapes inside "...") and
// the kernel release.
OsVersionValues os_version_from_release(std::string_view os_release_text, std::optional<std::string> kernel_release);

}  // namespace hl::platform
