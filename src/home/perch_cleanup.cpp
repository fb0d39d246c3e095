#include "home/perch_cleanup.h"

#include <cstdint>
#include <optional>
#include <variant>

#include "base/fs_util.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/perch_record.h"
#include "home/perch_removal.h"
#include "home/spool.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// The process recorded in a valid record of dir when it still runs (by the
// identity rule). Unlike stop's proof of a perch's process, it names any
// live process, this one included: it only decides what is kept.
std::optional<std::uint32_t> running_recorded_process(const fs::path& dir) {
    const auto record = read_info_json(dir);
    if (!record) return std::nullopt;
    const auto* pid = std::get_if<std::uint32_t>(&record->pid);
    if (pid == nullptr || has_recorded_process_ended(*pid, record->pid_started)) {
        return std::nullopt;
    }
    return *pid;
}

// Why a spool that was not closed keeps its directory; nothing for one
// that was.
std::optional<std::string> kept_reason(const SpoolCloseResult& closing) {
    switch (closing.state) {
        case SpoolClosing::Closed:
            return std::nullopt;
        case SpoolClosing::HoldsMail:
            return "its spool holds " + std::to_string(closing.unread) + " unread message(s)";
        case SpoolClosing::Unreadable:
            return std::string("its spool could not be read");
        case SpoolClosing::InOtherHands:
            return "another process" +
                   (closing.other_pid ? " (" + std::to_string(*closing.other_pid) + ")"
                                      : std::string()) +
                   " is removing it";
    }
    return std::string("its spool could not be read");
}

}  // namespace

bool soft_clean_perch(const fs::path& zibery, const fs::path& dir) {
    bool clean = true;
    for (const std::string_view marker :
         {names::ready, names::poison, names::idle_ready, names::has_messages}) {
        clean = remove_file_below(zibery, dir / marker) && clean;
    }
    const fs::path inbox_dir = dir / names::inbox;
    // An inbox that is a link is not cleaned through.
    if (is_link(inbox_dir)) return false;
    const auto inbox = list_directory(inbox_dir);
    if (!inbox) return clean;
    for (const fs::path& entry : *inbox) {
        // The extension is the text after the last dot of a name that does
        // not begin with that dot: "a.msg" qualifies, ".msg" does not.
        if (entry.filename().extension() == names::message_extension) {
            clean = remove_file_below(zibery, entry) && clean;
        }
    }
    return clean;
}

PerchTreeRemoval remove_perch_tree(const fs::path& zibery, const fs::path& dir) {
    PerchTreeRemoval result;
    if (!is_plain_dir_below(zibery, dir)) {
        result.removed = remove_tree_below(zibery, dir);
        return result;
    }
    const std::string label = final_name_lossy(dir);
    if (const auto pid = running_recorded_process(dir)) {
        result.kept.push_back({label, "its process " + std::to_string(*pid) + " still runs"});
        return result;
    }
    // Every spool that goes is closed first (home/perch_removal.h): from then
    // on no sender's append lands in it.
    PerchRemoval removal(zibery);
    if (const auto why = kept_reason(removal.close(dir))) result.kept.push_back({label, *why});
    // The perches one level down in "nested", as the walk finds them; a
    // "nested" or a child that is a link takes nothing with it.
    std::vector<fs::path> with_mail;
    std::vector<fs::path> disposable;
    const fs::path nested = dir / names::nested;
    if (is_plain_dir_below(zibery, nested)) {
        for (const fs::path& child : list_directory(nested).value_or(std::vector<fs::path>{})) {
            if (!is_plain_dir_below(zibery, child)) continue;
            const std::string child_label =
                label + "/" + std::string(names::nested) + "/" + final_name_lossy(child);
            if (const auto pid = running_recorded_process(child)) {
                result.kept.push_back(
                    {child_label, "its process " + std::to_string(*pid) + " still runs"});
            } else if (const auto why = kept_reason(removal.close(child))) {
                result.kept.push_back({child_label, *why});
                with_mail.push_back(child);
            } else {
                disposable.push_back(child);
            }
        }
    }
    if (result.kept.empty()) {
        result.removed = removal.remove(dir);
        return result;
    }
    removal.reopen(dir);
    (void)soft_clean_perch(zibery, dir);
    for (const fs::path& child : with_mail) (void)soft_clean_perch(zibery, child);
    for (const fs::path& child : disposable) (void)removal.remove(child);
    return result;
}

std::string kept_parts_text(const std::vector<KeptPart>& kept, std::string_view own_label) {
    std::string text;
    for (const KeptPart& part : kept) {
        if (!text.empty()) text += "; ";
        if (part.label != own_label) text += part.label + ": ";
        text += part.why;
    }
    return text;
}

}  // namespace zib
