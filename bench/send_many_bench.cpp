// One send to several perches beside the same number of single sends, both
// through the send operation as the command line runs it, to perches that
// are down (each message goes to its spool): a list of targets should cost
// no more per target than a send of its own.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "commands/operation.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

void run_send(const zib::Context& context, const zib::Operation& send, const std::string& to) {
    zib::Args args;
    args.values["to"] = to;
    args.values["text"] = std::string("stand-up at ten");
    args.values["from"] = std::string("lead");
    auto ran = send.run(context, args, [](const zib::Shown&) { return true; });
    if (ran.is_err()) throw std::runtime_error(ran.error().message);
}

// Arg 0: the number of targets; arg 1: 1 for one send naming them all, 0
// for one send each. The time is per target.
void BM_SendToSeveral(benchmark::State& state) {
    const auto targets = static_cast<int>(state.range(0));
    const bool together = state.range(1) != 0;
    zib::test::TempHome home;
    std::string list;
    for (int i = 0; i < targets; ++i) {
        const std::string id = "p" + std::to_string(i);
        fs::create_directories(home.zibery() / id);
        list += (i == 0 ? "" : ",") + id;
    }
    const zib::Context context = home.context();
    const zib::Operation send = *zib::find_operation("send");
    for (auto _ : state) {
        if (together) {
            run_send(context, send, list);
        } else {
            for (int i = 0; i < targets; ++i) run_send(context, send, "p" + std::to_string(i));
        }
    }
    state.SetItemsProcessed(state.iterations() * targets);
}
BENCHMARK(BM_SendToSeveral)
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->ArgNames({"targets", "together"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
