// The first line of a detached child's output, as both platforms take it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/detach.h"

namespace zib {
namespace {

TEST(DetachFirstLine, OnlyACompleteLineCounts) {
    struct Case {
        std::string bytes;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases{
        {"", std::nullopt},
        {"up without a break", std::nullopt},
        {"up\r", std::nullopt},
        {"up\n", "up"},
        {"up\r\n", "up"},
        {"\n", ""},
        {"one\ntwo\n", "one"},
        {"carriage\rinside\n", "carriage\rinside"},
        {std::string("nul\0byte\n", 9), std::string("nul\0byte", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(detail::complete_first_line(c.bytes), c.line);
    }
}

}  // namespace
}  // namespace zib
