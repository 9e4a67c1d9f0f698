#pragma once

// SHA-256 over data that arrives in pieces (a file read in blocks).

#include <memory>
#include <string>

#include "core/bytes.hpp"

namespace hl {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(ByteView data);
  // The digest as 64 lower-case hexadecimal digits; the stream is spent.
  std::string final_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hl
