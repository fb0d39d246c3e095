// Every command of the table runs: an ordinary one through its runner, one
// that serves until it is stopped through the front end the command line
// has for its row. A row with neither, or a serving row without a front
// end, would be a command the parser takes and nothing runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cli/serving.h"
#include "commands/operation.h"

namespace zib {
namespace {

TEST(Serving, EveryCommandHasARunnerOrAFrontEndAndADetachFlagIsOneOfItsFlags) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(std::string(op.name));
        const cli::ServingFrontEnd* front = cli::serving_front_end(op);
        if (op.run) {
            EXPECT_FALSE(op.serving.has_value()) << "a runner and a front end";
            EXPECT_EQ(front, nullptr);
            continue;
        }
        ASSERT_TRUE(op.serving.has_value()) << "neither a runner nor serving";
        ASSERT_NE(front, nullptr) << "serving, but the command line has no front end for it";
        EXPECT_EQ(front->operation().name, op.name);
        const std::string_view detach = op.serving->detach_flag;
        if (detach.empty()) continue;
        const auto flag = std::find_if(op.params.begin(), op.params.end(),
                                       [&](const Param& p) { return p.key == detach; });
        ASSERT_NE(flag, op.params.end()) << "no parameter " << detach;
        EXPECT_EQ(flag->type, ParamType::Flag);
        EXPECT_TRUE(flag->on_command_line());
    }
}

}  // namespace
}  // namespace zib
