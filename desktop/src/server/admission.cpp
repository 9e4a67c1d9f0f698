#include "server/admission.hpp"

#include <utility>

namespace hl::server {

std::optional<BodyBudget::Hold> BodyBudget::reserve(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > limit_ - held_) return std::nullopt;
  held_ += bytes;
  return Hold(this, bytes);
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void BodyBudget::give_back(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
}

}  // namespace hl::server
