// The doctor result checks: the doctor, with fix mode off, against the real
// home directory; its rows must add up to its counts and carry only the
// three status words.

#include <cstdint>
#include <string>

#include "check_support.h"
#include "commands/doctor.h"
#include "commands/outcomes.h"

namespace zib::checks {

void test_doctor_result_has_checks() {
    const DoctorOutcome outcome = doctor_result(check_context(), false);
    if (outcome.checks.empty()) fail_check("doctor should have at least 1 check");
    const std::uint64_t sum =
        std::uint64_t{outcome.pass_count} + outcome.warn_count + outcome.fail_count;
    const std::uint64_t rows = outcome.checks.size();
    if (sum != rows) {
        fail_check("assertion `left == right` failed\n  left: " + std::to_string(sum) +
                   "\n right: " + std::to_string(rows));
    }
}

void test_doctor_result_valid_statuses() {
    const DoctorOutcome outcome = doctor_result(check_context(), false);
    for (const DoctorCheck& check : outcome.checks) {
        if (check.status != "pass" && check.status != "warn" && check.status != "fail") {
            fail_check("unexpected status: " + check.status);
        }
    }
}

}  // namespace zib::checks
