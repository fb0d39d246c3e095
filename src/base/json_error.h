#pragma once

#include <string>

namespace zib {

// The error of the JSON reader and writer: why a text was not accepted, or
// why a record could not be written.
struct JsonError {
    std::string message;
    friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace zib
