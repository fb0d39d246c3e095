#pragma once
// Small fixtures for the doctor tests: readable rows in failure messages,
// markers and directory ages.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "commands/doctor.h"
#include "support/test_support.h"

namespace zib {

inline void PrintTo(const CheckRow& row, std::ostream* os) {
    *os << "{\"" << row.name << "\", \"" << row.detail << "\", " << status_word(row.level) << "}";
}

namespace test {

using Rows = std::vector<CheckRow>;

inline CheckRow pass(std::string name, std::string detail) {
    return {std::move(name), std::move(detail), CheckLevel::Pass};
}
inline CheckRow warn(std::string name, std::string detail) {
    return {std::move(name), std::move(detail), CheckLevel::Warn};
}
inline CheckRow fail(std::string name, std::string detail) {
    return {std::move(name), std::move(detail), CheckLevel::Fail};
}

// The row of a check that gives one row.
inline CheckRow one_row(const Rows& rows) {
    EXPECT_EQ(rows.size(), 1u) << "a check of one row gave " << rows.size();
    return rows.empty() ? CheckRow{} : rows.front();
}

inline void touch(const std::filesystem::path& p) {
    write_file(p, "");
}

// Sets the directory's last modification to the given distance before now
// (a negative age puts it in the future).
inline void set_age(const std::filesystem::path& p, std::chrono::milliseconds age) {
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

inline constexpr std::chrono::milliseconds kOld{3600 * 1000};

}  // namespace test
}  // namespace zib
