/*
 * Works out from the text of a perch id what kind of perch it names, which parent it has and where
 * its directory lies. The kind is inferred first, the parent is cut from the id by that kind, and
 * the two together choose between a flat place and one in the parent's nested directory;
 * resolve_perch runs these steps in that order and returns them as one record. The path functions
 * join the id as it stands, so is_usable_perch_id has to be asked before an id from outside
 * reaches them.
 */
#include "home/perch_path.h"

#include "base/utf8.h"
#include "home/layout.h"

namespace zib {
namespace {

constexpr std::string_view kPsycheSuffix = names::psyche_suffix;
constexpr std::string_view kSpineSuffix = names::spine_suffix;
constexpr std::string_view kTouchSuffix = names::touch_suffix;

// The parent of a worker id: the text before the last "-w" when what follows
// it is a non-empty run of ASCII digits and the "-w" does not start the id.
std::optional<std::string_view> worker_parent(std::string_view id) {
    // The last marker counts, so a worker of a worker keeps its direct parent: "a-w1-w2" gives
    // "a-w1", not "a".
    const std::size_t pos = id.rfind(names::worker_marker);
    if (pos == std::string_view::npos || pos == 0) return std::nullopt;
    const std::string_view digits = id.substr(pos + names::worker_marker.size());
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return id.substr(0, pos);
}

// Strictly longer, so that an id made of the suffix alone is not taken for that kind: "-psyche" is
// a Self_ perch, not a psyche with an empty parent.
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
    // Only the end of the id decides: "a-psyche-w1" is a worker of "a-psyche", while "a-w1-psyche"
    // is a psyche, since "1-psyche" after the last "-w" is not all digits.
    if (is_worker_id(id)) return PerchKind::Worker;
    if (has_suffix_longer(id, kPsycheSuffix)) return PerchKind::Psyche;
    if (has_suffix_longer(id, kSpineSuffix)) return PerchKind::Spine;
    if (has_suffix_longer(id, kTouchSuffix)) return PerchKind::Touch;
    return PerchKind::Self_;
}

std::optional<std::string> infer_parent_id(std::string_view id, PerchKind kind) {
    switch (kind) {
        case PerchKind::Psyche:
            // The kind comes from the caller and need not fit the id; without this test the
            // subtraction below could wrap for a short id.
            if (!id.ends_with(kPsycheSuffix)) return std::nullopt;
            return std::string(id.substr(0, id.size() - kPsycheSuffix.size()));
        case PerchKind::Worker:
            if (auto parent = worker_parent(id)) return std::string(*parent);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

bool is_form_parent(std::string_view id, std::string_view parent_id) {
    const auto parent = infer_parent_id(id, infer_perch_kind(id));
    return parent && *parent == parent_id;
}

namespace {

bool is_usable_directory_name(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id == names::removal_bin || !is_valid_utf8(id))
        return false;
    // The length 3 is given because the set holds a NUL, at which a plain literal would end.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

bool is_usable_perch_id(std::string_view id) {
    if (!is_usable_directory_name(id)) return false;
    // A nested perch's directory is named by its parent too: "..-w1" would
    // lead out of the zibery through "..".
    const auto parent = infer_parent_id(id, infer_perch_kind(id));
    // Checking one parent is enough: a path holds the direct parent and the id, no earlier
    // ancestors.
    return !parent || is_usable_directory_name(*parent);
}

namespace {

namespace fs = std::filesystem;

// "alpha-w1" below "alpha" lies at alpha/nested/alpha-w1. Nesting is one level deep: "alpha-w1-w2"
// lies at alpha-w1/nested/alpha-w1-w2, not further down inside alpha.
fs::path nested_dir_below(const fs::path& zibery, std::string_view parent_id, std::string_view id) {
    return zibery / path_from_utf8(parent_id) / names::nested / path_from_utf8(id);
}

// The directory of a psyche or worker is nested below its parent's; any
// other perch's is flat.
fs::path perch_dir_below(const fs::path& zibery, std::string_view id, PerchKind kind,
                         const std::optional<std::string>& parent_id) {
    if (kind != PerchKind::Psyche && kind != PerchKind::Worker) return zibery / path_from_utf8(id);
    // A nested kind whose parent cannot be told stays flat.
    if (!parent_id) return zibery / path_from_utf8(id);
    return nested_dir_below(zibery, *parent_id, id);
}

}  // namespace

Perch resolve_perch(const fs::path& zibery, std::string_view id) {
    Perch perch{std::string(id), infer_perch_kind(id), std::nullopt, zibery, {}};
    perch.parent = infer_parent_id(id, perch.kind);
    perch.dir = perch_dir_below(zibery, id, perch.kind, perch.parent);
    return perch;
}

Perch resolve_perch(const Home& home, std::string_view id) {
    return resolve_perch(zibery_dir(home), id);
}

fs::path flat_perch_dir(const Home& home, std::string_view id) {
    return zibery_dir(home) / path_from_utf8(id);
}

fs::path nested_perch_dir(const Home& home, std::string_view parent_id, std::string_view id) {
    return nested_dir_below(zibery_dir(home), parent_id, id);
}

fs::path perch_dir(const Home& home, std::string_view id,
                   std::optional<std::string_view> parent_id) {
    const PerchKind kind = infer_perch_kind(id);
    // A parent given by the caller wins over the one in the id's form, but is ignored for kinds
    // that do not nest.
    if (parent_id && (kind == PerchKind::Psyche || kind == PerchKind::Worker)) {
        return nested_perch_dir(home, *parent_id, id);
    }
    return resolve_perch(home, id).dir;
}

fs::path perch_ready_path(const Home& home, std::string_view id) {
    return perch_dir(home, id) / names::ready;
}

// Stays flat even for a worker or psyche id, unlike perch_ready_path, which follows the nesting.
fs::path flat_info_json_path(const Home& home, std::string_view id) {
    return flat_perch_dir(home, id) / names::info_json;
}

}  // namespace zib
