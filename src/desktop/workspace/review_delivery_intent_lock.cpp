/*
 * Closes or hands over the descriptor that keeps a delivery's lock.
 */
#include "desktop/workspace/review_delivery_internal.h"

#include <unistd.h>

#include <utility>

namespace kestrune::desktop {

ReviewDeliveryIntentLock::~ReviewDeliveryIntentLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 in other, so its destructor won't close the moved descriptor.
ReviewDeliveryIntentLock::ReviewDeliveryIntentLock(ReviewDeliveryIntentLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

}  // namespace kestrune::desktop
