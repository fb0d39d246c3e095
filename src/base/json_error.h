#pragma once

#include "base/result.h"

namespace zib {

// The error of the JSON reader and writer: why a text was not accepted, or
// why a record could not be written.
using JsonError = Error;

}  // namespace zib
