#pragma once
// The check contract: a check body takes nothing and returns nothing; it
// passes by returning and fails by stopping with its failure message.

#include <stdexcept>
#include <string>
#include <string_view>

#include "cli/context.h"
#include "commands/operation.h"
#include "home/layout.h"

namespace zib::checks {

// The home the checks run against: the one the environment names, found as
// the command line finds it.
inline Home check_home() {
    return cli::home_from_environment();
}

// A context in that home, with nothing else set.
inline Context check_context() {
    Context context;
    context.home = check_home();
    return context;
}

enum class CheckKind { Integration };

using CheckFn = void (*)();

struct CheckDescriptor {
    const char* name;
    bool ignored;
    const char* source_file;
    int start_line;
    int start_column;
    int end_line;
    int end_column;
    bool expected_to_fail;
    CheckKind kind;
    CheckFn function;
};

// The stop of a failing check; the harness reports what() unchanged.
class CheckFailure : public std::runtime_error {
  public:
    explicit CheckFailure(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fail_check(const std::string& message) {
    throw CheckFailure(message);
}

// Stops the check with "assertion failed: " and the condition's text.
inline void require(bool condition, std::string_view condition_text) {
    if (!condition) fail_check("assertion failed: " + std::string(condition_text));
}

// The checks' bodies.
void test_send_outcome_serializes();
void test_ring_outcome_serializes();
void test_whoami_outcome_serializes();
void test_list_outcome_serializes();
void test_stop_outcome_serializes();
void test_doctor_outcome_serializes();
void test_stop_result_no_args();
void test_send_result_no_perch();
void test_send_result_empty_body();
void test_list_result_returns_outcome();
void test_list_result_online_only();
void test_doctor_result_has_checks();
void test_doctor_result_valid_statuses();

}  // namespace zib::checks
