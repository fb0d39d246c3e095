// Closing an owned file descriptor.

#include <unistd.h>

#include "base/unique_handle.h"

namespace zib {

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace zib
