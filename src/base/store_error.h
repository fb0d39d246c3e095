#pragma once

#include <string>

namespace zib {

// The error value of every spool and registry operation: the database
// engine's message, or the system's message for a directory it could not make.
struct StoreError {
    std::string message;
    friend bool operator==(const StoreError&, const StoreError&) = default;
};

}  // namespace zib
