#pragma once
// Small fixtures for the doctor tests: readable rows in failure messages,
// perch records, markers and directory ages.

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

// A valid perch record in dir (created when missing). pid_json is the JSON
// text of the "pid" member: a number, or a quoted text (which counts alive).
inline void write_record(const std::filesystem::path& dir, const std::string& state,
                         const std::string& pid_json = "999999999") {
    write_file(dir / "info.json", R"({"zib_id":")" + dir.filename().string() +
                                      R"(","started":"2026-01-01T00:00:00Z","mode":"m","pid":)" +
                                      pid_json + R"(,"session_id":"s","state":")" + state + "\"}");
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
