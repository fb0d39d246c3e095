// The readers over full spools: four perches whose spools each hold about
// 32 MiB of text (messages of almost 1 MiB, the longest there may be),
// one long thread of them going back and forth between two spools. Each
// reader runs as the zib program and its peak resident memory is printed
// (docs/performance.md has a run): `inbox` (taking a whole spool),
// `log --all`, `receipt`, `inbox --thread`. A reader that loaded what it
// reads would need well over the 32 MiB of one spool, most of them over
// the 124 MiB of all four; each must stay below half of one spool.
//
// ZIB_STRESS_ZIB names another zib program to measure instead (an older
// build, say); the bounds are then not checked, nor under a sanitizer,
// whose own memory is part of every figure.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "home/frame.h"
#include "home/limits.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZIB_READERS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZIB_READERS_SANITIZED 1
#endif
#endif

namespace zib {
namespace {

namespace fs = std::filesystem;

#ifdef ZIB_READERS_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kPerches = 4;
constexpr std::size_t kText = kMaxMessageBytes - 4096;
// As many as one spool holds.
constexpr std::size_t kPerSpool = kMaxSpoolBytes / kMaxMessageBytes - 1;

struct Peak {
    int status = -1;
    long max_rss_kib = 0;
};

// Runs the program with the arguments, standard output into `out`, and
// waits for it: its exit status and peak resident memory.
Peak run_measured(const std::string& program, const std::vector<std::string>& args,
                  const fs::path& out) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* file = std::fopen(out.c_str(), "w");
        if (file == nullptr || ::dup2(::fileno(file), 1) < 0) ::_exit(126);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    Peak peak;
    if (pid < 0) return peak;
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return peak;
    peak.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    peak.max_rss_kib = usage.ru_maxrss;
    return peak;
}

TEST(StressReaders, FullSpoolsAreReadInBoundedMemory) {
    const test::TempHome home;
    const char* other = std::getenv("ZIB_STRESS_ZIB");
    const std::string program = other != nullptr ? other : std::string(ZIB_BIN_DIR) + "/zib";

    // Every spool full: p0 and p1 hold one thread that goes back and
    // forth between them, p2 and p3 notes from p0.
    std::vector<Perch> perches;
    for (int i = 0; i < kPerches; ++i) {
        perches.push_back(resolve_perch(home.home(), "p" + std::to_string(i)));
        fs::create_directories(perches.back().dir);
    }
    std::vector<std::vector<IncomingMessage>> spools(kPerches);
    std::string first;
    std::string last;
    for (std::size_t i = 0; i < 2 * kPerSpool; ++i) {
        const int to = static_cast<int>(i % 2);
        IncomingMessage m("p" + std::to_string(1 - to), std::string(kText, 'a' + (i % 26)),
                          new_message_key().value_or(""));
        m.reply_to = last;
        last = m.key;
        if (i == 0) first = m.key;
        spools[static_cast<std::size_t>(to)].push_back(std::move(m));
    }
    for (int p = 2; p < kPerches; ++p) {
        for (std::size_t i = 0; i < kPerSpool; ++i) {
            spools[static_cast<std::size_t>(p)].emplace_back("p0", std::string(kText, 'n'),
                                                             new_message_key().value_or(""));
        }
    }
    std::uintmax_t bytes = 0;
    for (int p = 0; p < kPerches; ++p) {
        auto db = open_spool(perches[p].zibery, perches[p].dir);
        ASSERT_TRUE(db.is_ok()) << db.error().message;
        ASSERT_TRUE(spool_append_all(db.value(), perches[p], spools[p]).is_ok());
        bytes += spools[p].size() * kText;
    }
    spools.clear();

    struct Reader {
        const char* what;
        std::vector<std::string> args;
        std::uintmax_t reads;  // the text it goes through
    };
    const std::vector<Reader> readers = {
        {"inbox", {"inbox", "p2"}, kPerSpool * kText},
        {"log --all", {"log", "--all"}, bytes},
        {"receipt", {"receipt", first, last}, bytes},
        {"inbox --thread", {"inbox", "p3", "--thread", last.substr(0, 12)}, 2 * kPerSpool * kText},
    };
    const fs::path out = home.root() / "out.txt";
    std::printf("readers over %d spools of %.1f MiB each (%s):\n", kPerches,
                static_cast<double>(kPerSpool * kText) / (1 << 20), program.c_str());
    for (const Reader& r : readers) {
        const Peak peak = run_measured(program, r.args, out);
        std::printf("  %-16s peak RSS %7.1f MiB  (reads %.0f MiB of text)\n", r.what,
                    static_cast<double>(peak.max_rss_kib) / 1024,
                    static_cast<double>(r.reads) / (1 << 20));
        EXPECT_EQ(peak.status, 0) << r.what;
        if (other == nullptr && !kSanitized) {
            EXPECT_LT(static_cast<std::uintmax_t>(peak.max_rss_kib) * 1024, kMaxSpoolBytes / 2)
                << r.what;
        }
    }
    // The inbox took the whole spool, a page at a time.
    EXPECT_EQ(spool_pending_count(perches[2]).value(), 0);
    // The thread was read whole.
    const Peak thread = run_measured(program, {"log", "--thread", first, "--json"}, out);
    EXPECT_EQ(thread.status, 0);
    EXPECT_GT(fs::file_size(out), 2 * kPerSpool * kText);
}

}  // namespace
}  // namespace zib
