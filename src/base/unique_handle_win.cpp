// Closing an owned HANDLE.

#include <windows.h>

#include "base/unique_handle.h"

namespace zib {

UniqueHandle::UniqueHandle(void* h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}

void UniqueHandle::reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
}

}  // namespace zib
