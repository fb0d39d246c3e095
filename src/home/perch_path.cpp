#include "home/perch_path.h"

#include <iostream>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "home/layout.h"

namespace zib {
namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";
constexpr std::string_view kSpineSuffix = "-spine";
constexpr std::string_view kTouchSuffix = "-touch";

// The parent of a worker id: the text before the last "-w" when what follows
// it is a non-empty run of ASCII digits and the "-w" does not start the id.
std::optional<std::string_view> worker_parent(std::string_view id) {
    const std::size_t pos = id.rfind("-w");
    if (pos == std::string_view::npos || pos == 0) return std::nullopt;
    const std::string_view digits = id.substr(pos + 2);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return id.substr(0, pos);
}

bool has_suffix_longer(std::string_view id, std::string_view suffix) {
    return id.size() > suffix.size() && id.ends_with(suffix);
}

}  // namespace

std::string_view perch_kind_debug_name(PerchKind kind) {
    switch (kind) {
        case PerchKind::Self_:
            return "Self_";
        case PerchKind::Psyche:
            return "Psyche";
        case PerchKind::Worker:
            return "Worker";
        case PerchKind::Spine:
            return "Spine";
        case PerchKind::Touch:
            return "Touch";
    }
    return "Self_";
}

bool is_worker_id(std::string_view id) {
    return worker_parent(id).has_value();
}

PerchKind infer_perch_kind(std::string_view id) {
    if (is_worker_id(id)) return PerchKind::Worker;
    if (has_suffix_longer(id, kPsycheSuffix)) return PerchKind::Psyche;
    if (has_suffix_longer(id, kSpineSuffix)) return PerchKind::Spine;
    if (has_suffix_longer(id, kTouchSuffix)) return PerchKind::Touch;
    return PerchKind::Self_;
}

std::optional<std::string> infer_parent_id(std::string_view id, PerchKind kind) {
    switch (kind) {
        case PerchKind::Psyche:
            if (!id.ends_with(kPsycheSuffix)) return std::nullopt;
            return std::string(id.substr(0, id.size() - kPsycheSuffix.size()));
        case PerchKind::Worker:
            if (auto parent = worker_parent(id)) return std::string(*parent);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

namespace {

bool is_usable_directory_name(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || !is_valid_utf8(id)) return false;
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

bool is_usable_perch_id(std::string_view id) {
    if (!is_usable_directory_name(id)) return false;
    // A nested perch's directory is named by its parent too: "..-w1" would
    // lead out of the zibery through "..".
    const auto parent = infer_parent_id(id, infer_perch_kind(id));
    return !parent || is_usable_directory_name(*parent);
}

std::filesystem::path flat_perch_dir(std::string_view id) {
    return zibery_dir() / path_from_utf8(id);
}

std::filesystem::path nested_perch_dir(std::string_view parent_id, std::string_view id) {
    return zibery_dir() / path_from_utf8(parent_id) / "nested" / path_from_utf8(id);
}

std::filesystem::path perch_dir(std::string_view id, std::optional<std::string_view> parent_id) {
    const PerchKind kind = infer_perch_kind(id);
    if (kind != PerchKind::Psyche && kind != PerchKind::Worker) return flat_perch_dir(id);
    if (parent_id) return nested_perch_dir(*parent_id, id);
    const auto inferred = infer_parent_id(id, kind);
    if (!inferred) {
        std::cerr << "perch_path: inference failed for id=" << id
                  << " kind=" << perch_kind_debug_name(kind) << ", falling back to flat\n";
        return flat_perch_dir(id);
    }
    return nested_perch_dir(*inferred, id);
}

std::filesystem::path perch_ready_path(std::string_view id) {
    return perch_dir(id) / "ready";
}

std::filesystem::path flat_info_json_path(std::string_view id) {
    return flat_perch_dir(id) / "info.json";
}

std::vector<std::filesystem::path> perch_position_dirs(const std::filesystem::path& zibery) {
    std::vector<std::filesystem::path> out;
    const auto top = list_directory(zibery);
    if (!top) return out;
    for (const std::filesystem::path& entry : *top) {
        if (!is_dir(entry)) continue;
        out.push_back(entry);
        const auto nested = list_directory(entry / "nested");
        if (!nested) continue;
        for (const std::filesystem::path& child : *nested) {
            if (is_dir(child)) out.push_back(child);
        }
    }
    return out;
}

}  // namespace zib
