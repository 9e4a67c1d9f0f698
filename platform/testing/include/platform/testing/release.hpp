#pragma once

// Tests only: a release key and installer signatures made with minisign 0.11
// (prehashed), pinned so that tests need no signing tool. Each installer is
// signed, as every release is, with the trusted comment "Harborlume
// <version>" (platform/updater.hpp, installer_comment).

#include <string_view>

namespace hl::platform::testing {

inline constexpr std::string_view kInstaller = "Harborlume installer test vector\n";
inline constexpr std::string_view kReleaseKeyFile =
    "untrusted comment: minisign public key E7957AE0DA284C8D\n"
    "RWSNTCja4HqV50M2JnU3YApX1PfeWi1tP1Ud21/FzgfniZ6UQjw7SG/J\n";
// kInstaller signed for version 1.0.2.
inline constexpr std::string_view kInstallerSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUSNTCja4HqV58Qg9/xQb1gZp8H1OsmPXe+57KIBUw/e8/Qsz2lg3Vp8srN9G3/nubmVzkUSZyODO1xSDboD86+rOZ1rAvVjxAo=\n"
    "trusted comment: Harborlume 1.0.2\n"
    "L/33/atUg4QxrgwgBea9vNS2Rt/5RUdauP+U2mYvQPExJDqwu5ZD7og/+IaXBqlPKiX4NQtn5DwUgOE9XruuDg==\n";
// The same installer signed for version 0.0.1: an old release offered again.
inline constexpr std::string_view kOldInstallerSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUSNTCja4HqV58Qg9/xQb1gZp8H1OsmPXe+57KIBUw/e8/Qsz2lg3Vp8srN9G3/nubmVzkUSZyODO1xSDboD86+rOZ1rAvVjxAo=\n"
    "trusted comment: Harborlume 0.0.1\n"
    "aaRKXbrZblGSlVzfcXR1qpbGK8UH1um1jvvXrE+IcQ+0j5gg2Pbbfs7Jby1LSryzXhs9P7HUWqh6udubcZP4BQ==\n";

}  // namespace hl::platform::testing
