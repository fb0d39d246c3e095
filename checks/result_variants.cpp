// The check executable: hands the constant check table to the harness,
// which owns argument parsing, filtering, running, reporting and the exit
// status.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>

#include "check_support.h"
#include "home/layout.h"

namespace zib::checks {
namespace {

constexpr const char* kSource = "tests/result_variants";

// A check's span starts and ends on the same line, from column 4 to 4 plus the name's length. The
// 24 characters of test_stop_result_no_args give an end column of 28.
constexpr CheckDescriptor row(const char* name, int line, CheckFn fn) {
    const int end_column = 4 + static_cast<int>(std::char_traits<char>::length(name));
    return CheckDescriptor{
        name, false, kSource, line, 4, line, end_column, false, CheckKind::Integration, fn};
}

// In ascending order of name, with the line of each check's definition.
constexpr std::array kCheckTable = {
    row("test_doctor_outcome_serializes", 79, test_doctor_outcome_serializes),
    row("test_doctor_result_has_checks", 143, test_doctor_result_has_checks),
    row("test_doctor_result_valid_statuses", 153, test_doctor_result_valid_statuses),
    row("test_list_outcome_serializes", 49, test_list_outcome_serializes),
    row("test_list_result_online_only", 131, test_list_result_online_only),
    row("test_list_result_returns_outcome", 122, test_list_result_returns_outcome),
    row("test_ring_outcome_serializes", 24, test_ring_outcome_serializes),
    row("test_send_outcome_serializes", 10, test_send_outcome_serializes),
    row("test_send_result_empty_body", 109, test_send_result_empty_body),
    row("test_send_result_no_perch", 99, test_send_result_no_perch),
    row("test_stop_outcome_serializes", 67, test_stop_outcome_serializes),
    row("test_stop_result_no_args", 165, test_stop_result_no_args),
    row("test_whoami_outcome_serializes", 37, test_whoami_outcome_serializes),
};

constexpr bool names_ascending() {
    for (std::size_t i = 1; i < kCheckTable.size(); ++i) {
        // The string_view wrappers make this compare characters, not addresses. Because the test
        // is >=, two equal neighbours also fail, so a duplicated name stops the build.
        if (std::string_view(kCheckTable[i - 1].name) >= std::string_view(kCheckTable[i].name))
            return false;
    }
    return true;
}
// Adding or removing a row means changing this number too.
static_assert(kCheckTable.size() == 13, "the check table holds thirteen checks");
static_assert(names_ascending(), "the check table is in ascending order of name");

class CheckRun : public testing::Test {
  public:
    explicit CheckRun(CheckFn fn) : fn_(fn) {}
    void TestBody() override {
        // The two exception types named below become ordinary test failures carrying their own
        // text. Any other type leaves TestBody and is left to GoogleTest.
        try {
            fn_();
        } catch (const CheckFailure& failure) {
            GTEST_FAIL() << failure.what();
        } catch (const HomeError& stop) {
            GTEST_FAIL() << stop.what();
        }
    }

  private:
    CheckFn fn_;
};

void register_checks() {
    for (const CheckDescriptor& d : kCheckTable) {
        const CheckFn fn = d.function;
        // GoogleTest skips tests whose name starts with DISABLED_ unless told to run them, so an
        // ignored check is still listed and counted as disabled.
        const std::string name = d.ignored ? std::string("DISABLED_") + d.name : d.name;
        // The factory is called later, during RUN_ALL_TESTS, when the local fn is gone, so it
        // captures the pointer by value. GoogleTest deletes the object it returns.
        testing::RegisterTest("result_variants", name.c_str(), nullptr, nullptr, d.source_file,
                              d.start_line, [fn]() -> testing::Test* { return new CheckRun(fn); });
    }
}

}  // namespace
}  // namespace zib::checks

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Registration has to come before RUN_ALL_TESTS, which runs just the tests known by then.
    zib::checks::register_checks();
    return RUN_ALL_TESTS();
}
