# Writes the helper program's SHA-256 into a header, rewriting it only when the
# digest changed (so an unchanged helper rebuilds nothing).
file(SHA256 "${HELPER}" digest)
set(text "#pragma once\n// Made by the build from the helper program; do not edit.\n#define HL_EXPECTED_HELPER_SHA256 \"${digest}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
