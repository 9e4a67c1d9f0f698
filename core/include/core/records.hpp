#pragma once

// The shared JSON records. Each is one described struct; core/json.hpp reads and
// writes them with the common rules.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

namespace hl {

// A sealed message: n the 12-byte nonce and c the ciphertext with its tag, both
// standard base64; ts the sealer's Unix milliseconds; seq the sealer's counter.
struct Envelope {
  std::string n;
  std::string c;
  std::int64_t ts = 0;
  std::uint64_t seq = 0;
};
BOOST_DESCRIBE_STRUCT(Envelope, (), (n, c, ts, seq))

}  // namespace hl
