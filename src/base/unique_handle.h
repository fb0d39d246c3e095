#pragma once
// Owned operating-system handles, closed when their owner goes: a file
// descriptor on POSIX systems, a HANDLE on Windows. Sockets on either are
// owned by TcpStream.

#include <utility>

namespace zib {

#ifdef _WIN32

// One owned HANDLE. Both "no handle" values the system hands out (null and
// INVALID_HANDLE_VALUE) are stored as null, so get() is null when there is
// none. HANDLE is void*; windows.h stays out of this header.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(void* h);
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    void* get() const { return h_; }
    bool valid() const { return h_ != nullptr; }
    void reset();

  private:
    void* h_ = nullptr;
};

#else

// One owned file descriptor; negative is "none".
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // close() releases the descriptor even when interrupted, so it is never
    // retried (a retry could close a descriptor another thread just got).
    void reset();

  private:
    int fd_ = -1;
};

#endif

}  // namespace zib
