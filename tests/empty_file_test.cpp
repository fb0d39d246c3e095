// An empty file written again over an empty one (the spool's marker, which
// every append writes after its commit): written now each time, so that a
// reader comparing its time, or watching its directory, sees each append.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/fs_util.h"
#include "base/watch.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EmptyFile, WrittenAgainIsWrittenNowAndWakesAWatcher) {
    const test::TempDir dir;
    const fs::path perch = dir.path() / "perch";
    fs::create_directories(perch);
    struct Case {
        const char* how;
        std::function<Result<Unit, Error>()> write;
    };
    const Case cases[] = {
        {"by its path", [&] { return write_empty_file_below(dir.path(), perch / "marker"); }},
        {"through its held directory",
         [&]() -> Result<Unit, Error> {
             auto held = make_and_hold_dir_below(dir.path(), perch);
             if (!held) return Error{"cannot hold the directory", ErrorCode::Io};
             return write_empty_file_in(*held, "marker");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const fs::path marker = perch / "marker";
        { std::ofstream made(marker, std::ios::trunc); }
        const auto long_ago = fs::last_write_time(marker) - 1h;
        fs::last_write_time(marker, long_ago);
        auto watch = DirWatch::open(perch, fs::path("marker"));
        ASSERT_TRUE(watch.has_value());

        const auto written = c.write();
        ASSERT_TRUE(written.is_ok()) << written.error().message;
        EXPECT_EQ(fs::file_size(marker), 0u);
        EXPECT_GT(fs::last_write_time(marker), long_ago + 30min);
        EXPECT_TRUE(watch->wait(5s));
    }
}

}  // namespace
}  // namespace zib
