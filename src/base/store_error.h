#pragma once

#include "base/result.h"

namespace zib {

// The error value of every spool and registry operation: the database
// engine's message, or the system's message for a directory it could not make.
using StoreError = Error;

}  // namespace zib
