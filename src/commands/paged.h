#pragma once
// A record whose list may be long, shown a page at a time: one hand-over
// per page, so that no more than a page of it is ever held. For people each
// page is its own lines; as JSON the pages make one record together: the
// first begins it, each writes its items, the last ends it, each piece on a
// line of its own (a record of a single page is the record's own JSON text
// on one line, as any other outcome's).

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "commands/operation.h"
#include "commands/outcomes.h"

namespace zib {

template <class Outcome, class Item>
class PagedShow {
  public:
    // The text for people of one page; `nothing_before` when no item was
    // shown before it (an empty last page then says that there is none).
    using Text = std::function<std::string(const Voice&, const Outcome&, bool nothing_before)>;

    // `empty` is the record without items; `list` its list, whose JSON name
    // is `name`.
    PagedShow(Outcome empty, std::vector<Item> Outcome::*list, std::string_view name, Text text,
              const Handover& handover)
        : empty_(std::move(empty)),
          list_(list),
          name_("\"" + std::string(name) + "\":["),
          text_(std::move(text)),
          handover_(handover) {}

    // Shows the next page, the last when `last`; false when it could not be
    // shown.
    bool page(const Outcome& page, bool last) {
        const bool first = !begun_;
        const bool nothing_before = !shown_any_;
        begun_ = true;
        shown_any_ = shown_any_ || !(page.*list_).empty();
        Shown s;
        s.json_value = [&] { return to_json_value(page); };
        s.json_text = [&]() -> Result<std::string, Error> {
            if (first && last) return to_json_text(page);
            return piece(page.*list_, first, last);
        };
        s.text = [&](const Voice& voice) { return text_(voice, page, nothing_before); };
        return handover_(s);
    }

  private:
    // The part of the record's JSON text one page writes: the head of the
    // record before the first page's items, a comma before the items of a
    // later page, and the rest of the record after the last page's.
    Result<std::string, Error> piece(const std::vector<Item>& items, bool first, bool last) const {
        auto whole = to_json_text(empty_);
        if (whole.is_err()) return whole;
        const std::size_t at = whole.value().find(name_);
        if (at == std::string::npos) {
            return Error{"no list " + name_ + " in the record", ErrorCode::Invalid};
        }
        const std::size_t after = at + name_.size();
        std::string text = first ? whole.value().substr(0, after) : std::string();
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto one = to_json_text(items[i]);
            if (one.is_err()) return one;
            if (i > 0 || !first) text += ",";
            text += one.value();
        }
        if (last) text += whole.value().substr(after);
        return text;
    }

    Outcome empty_;
    std::vector<Item> Outcome::*list_;
    std::string name_;
    Text text_;
    const Handover& handover_;
    bool begun_ = false;
    bool shown_any_ = false;
};

}  // namespace zib
