// The real zib binary against homes that other programs have made hostile:
// links out of the home, FIFOs and devices where records belong, ids that
// leave the zibery, names that are not text, records with out-of-range
// numbers. Each case builds a fresh home beside a sentinel tree; whatever the
// command does, it must end within the time-out, within the memory cap, and
// leave everything outside the zibery exactly as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/doctor_support.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

extern char** environ;

namespace zib {
namespace {

namespace fs = std::filesystem;

constexpr auto kRunTimeout = std::chrono::seconds(20);
constexpr std::uint64_t kMemoryCap = std::uint64_t{512} << 20;

// ---- A snapshot of a tree: every entry's type and content ----------------

// Relative path -> "dir", "file:<bytes>", "link:<target>", "fifo" or "other".
// Links are recorded, never followed; FIFOs are never opened.
using Tree = std::map<std::string, std::string>;

std::string describe_entry(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec || st.type() == fs::file_type::not_found) return "missing";
    switch (st.type()) {
        case fs::file_type::directory:
            return "dir";
        case fs::file_type::regular:
            return "file:" + test::read_file(p);
        case fs::file_type::symlink:
            return "link:" + fs::read_symlink(p).string();
        case fs::file_type::fifo:
            return "fifo";
        default:
            return "other";
    }
}

// True when anything, even a dangling link, is at the path.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Everything under root except the subtree at skip.
Tree snapshot(const fs::path& root, const fs::path& skip = {}) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        // Lexically: fs::relative would resolve the links being recorded.
        tree[it->path().lexically_relative(root).string()] = describe_entry(it->path());
    }
    return tree;
}

// A description cut short for a failure message (databases are long).
std::string shown(const std::string& what) {
    constexpr std::size_t kShown = 40;
    if (what.size() <= kShown) return what;
    return what.substr(0, kShown) + "... (" + std::to_string(what.size()) + " bytes)";
}

// One line per entry added, removed or changed; empty when the trees match.
std::string tree_changes(const Tree& before, const Tree& after) {
    std::string out;
    for (const auto& [path, what] : before) {
        const auto found = after.find(path);
        if (found == after.end()) {
            out += "removed " + path + "\n";
        } else if (found->second != what) {
            out += "changed " + path + ": " + shown(what) + " -> " + shown(found->second) + "\n";
        }
    }
    for (const auto& [path, what] : after) {
        if (!before.contains(path)) out += "added " + path + " (" + shown(what) + ")\n";
    }
    return out;
}

// ---- The scene: a home, a sentinel tree beside it and a stand-in git -----

std::string record_text(const std::string& id, const std::string& pid_json) {
    return test::perch_record_text(id, "listener", pid_json);
}

// root/home is the home (its layout made in advance, so that no command has
// a reason to create anything outside the zibery); root/outside is the
// sentinel tree:
//   outside/file.txt, outside/link -> file.txt
//   outside/precious/keep.txt
//   outside/perch/{info.json (alpha, dead pid), .idle-ready, .has-messages, inbox/a.msg}
//   outside/inbox/a.msg
struct Scene {
    test::TempDir root;
    fs::path home = root.path() / "home";
    fs::path zibery = home / "zibery";
    fs::path outside = root.path() / "outside";
    std::string dead_pid = std::to_string(test::reaped_pid());
    std::vector<fs::path> kept;                  // must be byte-identical after the run
    std::unique_ptr<test::SleepingChild> child;  // a process the run must not end
    // The doctor runs git; this one answers and does nothing. It is the
    // only program on the child's PATH.
    test::ScriptedGit git{"exit 0"};

    Scene() {
        test::make_home_layout(home);
        test::write_file(outside / "file.txt", "sentinel bytes\n");
        fs::create_symlink("file.txt", outside / "link");
        test::write_file(outside / "precious" / "keep.txt", "keep me\n");
        test::write_file(outside / "perch" / "info.json", record_text("alpha", dead_pid));
        test::write_file(outside / "perch" / ".idle-ready", "");
        test::write_file(outside / "perch" / ".has-messages", "");
        test::write_file(outside / "perch" / "inbox" / "a.msg", "for alpha\n");
        test::write_file(outside / "inbox" / "a.msg", "hello\n");
    }

    fs::path perch(const std::string& id) const { return zibery / id; }
    // A perch directory with a valid record whose process is gone.
    void add_perch(const std::string& id) {
        test::write_file(perch(id) / "info.json", record_text(id, dead_pid));
    }
    // Everything that is not the zibery: the rest of the home and the
    // sentinel tree.
    Tree outside_zibery() const { return snapshot(root.path(), zibery); }
};

// ---- Running zib --------------------------------------------------------

using ZibRun = test::ChildRun;

std::vector<std::string> child_environment(const Scene& scene) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "QRV_HOME" || name == "PATH" || name == "ZIB" || name == "LIVE" ||
            name == "NO_COLOR") {
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("QRV_HOME=" + scene.home.string());
    env.push_back("PATH=" + scene.git.dir().string());
    env.push_back("NO_COLOR=1");
    return env;
}

// Runs zib in a process group of its own, its address space capped and
// standard output captured (or sent to stdout_path). A run still going at
// the time-out is killed with its group.
ZibRun run_zib(const Scene& scene, const std::vector<std::string>& args,
               const std::string& stdout_path = {}) {
    test::ChildSpec spec;
    spec.argv = {std::string(ZIB_BIN_DIR) + "/zib"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = child_environment(scene);
    test::Fd out;
    if (!stdout_path.empty()) {
        out = test::Fd(::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out.valid()) throw std::runtime_error("cannot open " + stdout_path);
        spec.out_fd = out.get();
    }
    spec.timeout = kRunTimeout;
    spec.own_group = true;
    spec.address_space_cap = kMemoryCap;
    return test::run_child(spec);
}

// ---- The table ----------------------------------------------------------

struct Case {
    std::string name;
    std::function<void(Scene&)> setup;
    std::vector<std::string> args;
    std::optional<int> exit_status;  // nothing: any status
    std::function<void(Scene&, const ZibRun&)> check = nullptr;
    std::string stdout_path = {};  // empty: captured
};

std::string joined(const std::vector<std::string>& args) {
    std::string out = "zib";
    for (const auto& a : args) out += " " + a;
    return out;
}

// Every case: the run ends by itself, within the memory cap, with the
// expected status; nothing outside the zibery changes and the files the case
// keeps stay byte-identical.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + joined(c.args));
        Scene scene;
        c.setup(scene);
        const Tree before = scene.outside_zibery();
        std::vector<std::string> kept_before;
        for (const fs::path& p : scene.kept) kept_before.push_back(describe_entry(p));

        const ZibRun run = run_zib(scene, c.args, c.stdout_path);

        EXPECT_TRUE(run.finished) << "still running after the time-out; killed";
        if (run.finished) {
            EXPECT_FALSE(run.signal) << "ended by signal " << run.signal.value_or(0);
            EXPECT_EQ(run.err.find("bad_alloc"), std::string::npos) << run.err;
            if (c.exit_status) {
                EXPECT_EQ(run.status, *c.exit_status) << run.err;
            }
        }
        EXPECT_EQ(tree_changes(before, scene.outside_zibery()), "");
        for (std::size_t i = 0; i < scene.kept.size(); ++i) {
            const std::string after = describe_entry(scene.kept[i]);
            EXPECT_TRUE(after == kept_before[i])
                << scene.kept[i] << " was " << shown(kept_before[i]) << ", is " << shown(after);
        }
        if (c.check) c.check(scene, run);
    }
}

const std::vector<std::vector<std::string>> kEveryCommand = {
    {"list"}, {"send", "alpha", "hi"}, {"stop", "alpha"}, {"doctor"}};

// ---- Links out of the perch ---------------------------------------------

TEST(HostileHome, LinksAreNeverFollowedOutOfTheZibery) {
    const auto nested_to_sentinel = [](Scene& s) {
        s.add_perch("alpha");
        fs::create_symlink(s.outside, s.perch("alpha") / "nested");
    };
    const auto nested_to_home = [](Scene& s) {
        s.add_perch("alpha");
        fs::create_symlink("../..", s.perch("alpha") / "nested");
        s.add_perch("beta");
        test::write_file(s.perch("beta") / "spool.db", "beta's queued messages");
        s.kept = {s.perch("beta") / "info.json", s.perch("beta") / "spool.db"};
    };
    const auto marker_to_sentinel = [](const char* marker) {
        return [marker](Scene& s) {
            s.add_perch("alpha");
            fs::create_symlink(s.outside / "file.txt", s.perch("alpha") / marker);
        };
    };
    // The whole perch directory is a link to a directory holding a record.
    const auto perch_is_link = [](Scene& s) {
        fs::create_symlink(s.outside / "perch", s.perch("alpha"));
    };
    const auto inbox_to_sentinel = [](Scene& s) {
        s.add_perch("alpha");
        fs::create_symlink(s.outside / "inbox", s.perch("alpha") / "inbox");
    };

    run_cases({
        {"nested links to a sentinel dir", nested_to_sentinel, {"stop", "--all"}, 0},
        {"nested links back to the home", nested_to_home, {"stop", "--all"}, 0},
        {".has-messages links to a file",
         marker_to_sentinel(".has-messages"),
         {"send", "alpha", "hi"},
         0},
        {".has-messages links to a file",
         marker_to_sentinel(".has-messages"),
         {"stop", "alpha"},
         0},
        {"poison links to a file", marker_to_sentinel("poison"), {"send", "alpha", "hi"}, 0},
        {"poison links to a file", marker_to_sentinel("poison"), {"stop", "alpha"}, 0},
        {"perch directory is a link", perch_is_link, {"stop", "--all"}, 0},
        {"perch directory is a link", perch_is_link, {"stop", "alpha"}, 0},
        {"perch directory is a link", perch_is_link, {"send", "alpha", "hi"}, std::nullopt},
        {"perch directory is a link", perch_is_link, {"list"}, 0},
        {"inbox links to a sentinel dir", inbox_to_sentinel, {"stop", "alpha"}, 0},
    });
}

// ---- The home's own directories as links out of the home -------------------

// The home's directory `entry` replaced by a link to outside/linked, which
// holds what a command writing or deleting through the link would change: a
// two-hour-old directory without a record (an orphan, a perch to delete), a
// perch alpha whose process is gone and a dead wrapper's pid file. The
// home's own zibery (unless it is the link) has a perch alpha too.
std::function<void(Scene&)> home_dir_links_out(const std::string& entry) {
    return [entry](Scene& s) {
        if (entry != "zibery") s.add_perch("alpha");
        const fs::path target = s.outside / "linked";
        test::write_file(target / "alpha" / "info.json", record_text("alpha", s.dead_pid));
        test::write_file(target / ".psyche-wrapper-ghost.pid", s.dead_pid + "\n");
        test::write_file(target / "victim" / "notes.txt", "not zib's to delete\n");
        test::set_age(target / "victim", 2 * test::kOld);
        const fs::path at = s.home / entry;
        fs::remove_all(at);
        fs::create_directory_symlink(target, at);
    };
}

TEST(HostileHome, TheHomesOwnDirectoriesAreNeverWrittenThroughALink) {
    struct Entry {
        std::string path;    // below the home
        std::string called;  // in the refusal
    };
    const Entry entries[] = {
        {"zibery", "the zibery"},
        {"status", "the status directory"},
        {"psyches", "the psyches directory"},
        {"psyches/tracked", "the tracked directory"},
    };
    struct Command {
        std::vector<std::string> args;
        // Commands that use the directory refuse; the others work as ever.
        bool uses_status_or_tracked;
    };
    const Command commands[] = {
        {{"stop", "--all"}, false},  {{"stop", "victim"}, false},
        {{"perch", "a"}, true},      {{"send", "alpha", "hi"}, false},
        {{"inbox", "alpha"}, false}, {{"doctor", "--fix", "--json"}, true},
    };
    std::vector<Case> cases;
    for (const Entry& e : entries) {
        const std::string refusal = "zib: " + e.called + " ";
        const std::string because =
            " is a symbolic link: zib writes nothing through it; move it aside\n";
        for (const Command& c : commands) {
            const bool doctor = c.args.front() == "doctor";
            const bool refuses = !doctor && (e.path == "zibery" || c.uses_status_or_tracked);
            // A stop of a perch that is not there says it stopped it, as ever.
            std::optional<int> status = 0;
            if (refuses || doctor) {
                status = 1;
            } else if (c.args == std::vector<std::string>{"stop", "victim"}) {
                status = std::nullopt;
            }
            Case one{e.path + " links out of the home", home_dir_links_out(e.path), c.args, status};
            one.check = [=](Scene& s, const ZibRun& run) {
                if (refuses) {
                    EXPECT_EQ(run.err, refusal + (s.home / e.path).string() + because);
                }
                if (!doctor) return;
                // Every row is there; the layout row names the link.
                const auto outcome = nlohmann::json::parse(run.out, nullptr, false);
                ASSERT_TRUE(outcome.is_object()) << run.out;
                const auto& rows = outcome["checks"];
                ASSERT_FALSE(rows.empty());
                EXPECT_EQ(rows.front().value("name", ""), "qrv layout");
                EXPECT_EQ(rows.front().value("status", ""), "fail");
                EXPECT_NE(rows.front().value("detail", "").find(e.path + " is a symbolic link"),
                          std::string::npos)
                    << rows.front();
                EXPECT_EQ(rows.back().value("name", ""), "orphan workers");
            };
            cases.push_back(std::move(one));
        }
    }
    run_cases(cases);
}

// ---- FIFOs and devices where files belong ---------------------------------

TEST(HostileHome, NonRegularFilesNeitherBlockNorExhaustMemory) {
    const auto fifo_at = [](std::function<fs::path(const Scene&)> where, bool record) {
        return [where, record](Scene& s) {
            if (record) s.add_perch("alpha");
            fs::create_directories(s.perch("alpha"));
            ASSERT_EQ(::mkfifo(where(s).c_str(), 0600), 0) << std::strerror(errno);
        };
    };
    struct Place {
        std::string name;
        std::function<void(Scene&)> setup;
    };
    const std::vector<Place> places = {
        {"FIFO as info.json",
         fifo_at([](const Scene& s) { return s.perch("alpha") / "info.json"; }, false)},
        {"FIFO as .session-cache",
         fifo_at([](const Scene& s) { return s.zibery / ".session-cache"; }, true)},
        {"FIFO as the wrapper pid file",
         fifo_at([](const Scene& s) { return s.home / "status" / ".psyche-wrapper-alpha.pid"; },
                 true)},
        {"FIFO as settings.json",
         fifo_at([](const Scene& s) { return s.home / "settings.json"; }, true)},
        {"info.json links to /dev/zero",
         [](Scene& s) {
             fs::create_directories(s.perch("alpha"));
             fs::create_symlink("/dev/zero", s.perch("alpha") / "info.json");
         }},
    };
    std::vector<Case> cases;
    for (const Place& place : places) {
        for (const auto& args : kEveryCommand) cases.push_back({place.name, place.setup, args, {}});
    }
    run_cases(cases);
}

// ---- Ids and names that are not plain perch names -------------------------

TEST(HostileHome, IdsThatAreNotPerchesStayInsideTheZibery) {
    const auto store_file = [](const char* name) {
        return [name](Scene& s) {
            if (std::string(name) == ".registry") {
                test::insert_registry_row(s.zibery, "alpha", "127.0.0.1:1", 1);
            } else {
                test::write_file(s.zibery / name, std::string(name) + " bytes\n");
            }
            s.kept = {s.zibery / name};
        };
    };
    // "..-w1" names a worker of "..", whose nested directory would be
    // home/nested/..-w1; ".-psyche" the psyche of ".", zibery/./nested/.-psyche.
    // Both directories exist, so a send that resolved them would queue there.
    const auto escape_dirs = [](Scene& s) {
        fs::create_directories(s.home / "nested" / "..-w1");
        fs::create_directories(s.zibery / "nested" / ".-psyche");
    };
    const auto no_perch_json = [](const std::string& id) {
        return [id](Scene& s, const ZibRun& run) {
            EXPECT_EQ(run.out,
                      R"({"target":")" + id + R"(","status":"no_perch","queued":false})" + "\n");
            EXPECT_FALSE(path_exists(s.home / "nested" / "..-w1" / "spool.db"));
            EXPECT_FALSE(path_exists(s.zibery / "nested" / ".-psyche" / "spool.db"));
        };
    };
    const auto bad_name = std::string("bad\xff");
    const auto lossy_name = std::string("bad\xEF\xBF\xBD");

    run_cases({
        {"stop of the registry file", store_file(".registry"), {"stop", ".registry"}, {}},
        {"stop of the session cache", store_file(".session-cache"), {"stop", ".session-cache"}, {}},
        {"stop of the registry's WAL", store_file(".registry-wal"), {"stop", ".registry-wal"}, {}},
        {"worker of ..", escape_dirs, {"send", "..-w1", "hi", "--json"}, 1, no_perch_json("..-w1")},
        {"psyche of .",
         escape_dirs,
         {"send", ".-psyche", "hi", "--json"},
         1,
         no_perch_json(".-psyche")},
        {"stop worker of ..",
         escape_dirs,
         {"stop", "..-w1"},
         1,
         [](Scene&, const ZibRun& run) {
             EXPECT_EQ(run.err.rfind("zib: not a usable perch id", 0), 0u);
         }},
        {"perch name not UTF-8",
         [&](Scene& s) {
             test::write_file(s.perch(bad_name) / "info.json", record_text("bad", s.dead_pid));
         },
         {"list"},
         0,
         [&](Scene& s, const ZibRun&) {
             const ZibRun again = run_zib(s, {"list"});
             EXPECT_EQ(again.status, 0);
             EXPECT_FALSE(path_exists(s.perch(lossy_name)));
             EXPECT_TRUE(path_exists(s.perch(bad_name) / "info.json"));
         }},
    });
}

// ---- Records with hostile values ------------------------------------------

TEST(HostileHome, RecordValuesOutOfRangeHarmNothing) {
    // The pid 2^32 + N must not be taken as N.
    const auto wrapped_pid = [](Scene& s) {
        s.child = std::make_unique<test::SleepingChild>();
        test::write_file(
            s.perch("alpha") / "info.json",
            record_text("alpha", std::to_string((std::uint64_t{1} << 32) + s.child->pid())));
    };
    const auto child_alive = [](Scene& s, const ZibRun&) {
        EXPECT_FALSE(s.child->wait_killed(500)) << "the recorded pid's low bits were signalled";
    };
    const auto garbage_registry = [](Scene& s) {
        s.add_perch("alpha");
        test::write_file(s.zibery / ".registry", "garbage");
    };

    run_cases({
        {"pid past 32 bits", wrapped_pid, {"stop", "alpha"}, 0, child_alive},
        {"pid past 32 bits", wrapped_pid, {"stop", "--all"}, 0, child_alive},
        {"registry that is not a database",
         garbage_registry,
         {"doctor", "--json"},
         1,
         [](Scene&, const ZibRun& run) {
             EXPECT_NE(run.out.find(R"({"name":"registry","status":"fail")"), std::string::npos)
                 << run.out;
         }},
    });
}

// ---- Exit statuses --------------------------------------------------------

TEST(HostileHome, FailedOutcomesExitOne) {
    const auto alpha = [](Scene& s) { s.add_perch("alpha"); };
    run_cases({
        {"no such perch",
         alpha,
         {"send", "typo", "hi", "--json"},
         1,
         [](Scene&, const ZibRun& run) {
             EXPECT_EQ(run.out, "{\"target\":\"typo\",\"status\":\"no_perch\",\"queued\":false}\n");
         }},
        {"blank message", alpha, {"send", "alpha", "   "}, 1},
        {"standard output full", alpha, {"list", "--json"}, 1, nullptr, "/dev/full"},
    });
}

}  // namespace
}  // namespace zib
