#pragma once
// Access lists that keep what zib makes in the home to the user alone: the
// user, the system and the administrators are let in, nobody else. Windows
// only; windows.h stays out of this header (a descriptor and a handle are
// void*).

#include <string>
#include <vector>

#include "base/result.h"

namespace zib {

// What a private access list is for.
enum class PrivateAccess {
    // A directory whose list is protected: nothing its parent would pass on
    // reaches it, and its children inherit its list. The home itself.
    ProtectedDirectory,
    // A directory that keeps what its parent passes on beside its own list,
    // and passes both on to its children.
    Directory,
    // A file beside what its directory passes on.
    File,
    // A file whose list is protected.
    ProtectedFile,
};

// A self-relative security descriptor holding the private access list for
// a purpose; freed when the object goes. It holds none (descriptor() is
// null) when the system could not make one, for instance when the current
// user cannot be told.
class PrivateSecurity {
  public:
    explicit PrivateSecurity(PrivateAccess purpose);
    ~PrivateSecurity();
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    // The descriptor, for SECURITY_ATTRIBUTES; null when there is none.
    void* descriptor() const { return descriptor_; }

  private:
    void* descriptor_ = nullptr;
};

// The accounts besides the user, the system and the administrators that the
// access list of an open handle (opened with READ_CONTROL) lets in, by name
// where the system knows one (else as a security identifier), in the list's
// order; "Everyone" when there is no list at all. Empty when only they can
// come in.
Result<std::vector<std::string>, Error> accounts_let_in(void* handle);

// Replaces the access list of an open handle (opened with WRITE_DAC) with
// the protected private one for a directory or a file.
Result<Unit, Error> set_private_access(void* handle, bool directory);

}  // namespace zib
