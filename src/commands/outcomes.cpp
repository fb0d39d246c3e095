#include "commands/outcomes.h"

#include <charconv>
#include <span>

#include "base/utf8.h"

namespace zib {
namespace {

// Builds one JSON text. The first text that is not valid UTF-8 marks the
// writer as failed; the partial text is then never handed out.
class Writer {
  public:
    Writer& begin_object() {
        out_.push_back('{');
        first_ = true;
        return *this;
    }
    Writer& end_object() {
        out_.push_back('}');
        first_ = false;
        return *this;
    }
    Writer& key(const char* name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_.append(name);
        out_.append("\":");
        return *this;
    }
    Writer& string(std::string_view text) {
        if (!is_valid_utf8(text)) {
            bad_ = true;
            return *this;
        }
        out_.push_back('"');
        for (const char c : text) {
            switch (c) {
                case '"':
                    out_.append("\\\"");
                    break;
                case '\\':
                    out_.append("\\\\");
                    break;
                case '\b':
                    out_.append("\\b");
                    break;
                case '\t':
                    out_.append("\\t");
                    break;
                case '\n':
                    out_.append("\\n");
                    break;
                case '\f':
                    out_.append("\\f");
                    break;
                case '\r':
                    out_.append("\\r");
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        static constexpr char kHex[] = "0123456789abcdef";
                        out_.append("\\u00");
                        out_.push_back(kHex[(c >> 4) & 0xF]);
                        out_.push_back(kHex[c & 0xF]);
                    } else {
                        out_.push_back(c);
                    }
            }
        }
        out_.push_back('"');
        return *this;
    }
    Writer& optional_string(const std::optional<std::string>& text) {
        if (text) return string(*text);
        out_.append("null");
        return *this;
    }
    Writer& boolean(bool value) {
        out_.append(value ? "true" : "false");
        return *this;
    }
    Writer& number(std::uint64_t value) {
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, value);
        out_.append(buf, res.ptr);
        return *this;
    }
    Writer& integer(std::int64_t value) {
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, value);
        out_.append(buf, res.ptr);
        return *this;
    }
    template <class T, class F>
    Writer& array(const std::vector<T>& items, F&& write_item) {
        out_.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i != 0) out_.push_back(',');
            write_item(*this, items[i]);
        }
        out_.push_back(']');
        first_ = false;
        return *this;
    }
    Result<std::string, Error> finish() && {
        if (bad_) return Error{"text is not valid UTF-8", ErrorCode::Invalid};
        return std::move(out_);
    }

  private:
    std::string out_;
    bool first_ = true;
    bool bad_ = false;
};

// Writes a record's members as its JSON text.
struct TextWriter {
    Writer& w;

    void text(const char* name, const std::string& value) { w.key(name).string(value); }
    void choice(const char* name, std::string_view value, std::span<const char* const> /*names*/) {
        w.key(name).string(value);
    }
    void flag(const char* name, bool value) { w.key(name).boolean(value); }
    void count(const char* name, std::uint64_t value) { w.key(name).number(value); }
    void integer(const char* name, std::int64_t value) { w.key(name).integer(value); }
    void maybe_text(const char* name, const std::optional<std::string>& value) {
        w.key(name).optional_string(value);
    }
    void maybe_integer(const char* name, const std::optional<std::int64_t>& value) {
        if (value) {
            w.key(name).integer(*value);
        } else {
            w.key(name).optional_string(std::nullopt);
        }
    }
    void optional_text(const char* name, const std::optional<std::string>& value) {
        if (value) w.key(name).string(*value);
    }
    void optional_flag(const char* name, const std::optional<bool>& value) {
        if (value) w.key(name).boolean(*value);
    }
    void optional_choice(const char* name, const char* value,
                         std::span<const char* const> /*names*/) {
        if (value != nullptr) w.key(name).string(value);
    }
    void texts(const char* name, const std::vector<std::string>& values) {
        w.key(name).array(values, [](Writer& ww, const std::string& s) { ww.string(s); });
    }
    template <class Record>
    void records(const char* name, const std::vector<Record>& values) {
        w.key(name).array(values, [](Writer& ww, const Record& r) { write_record(ww, r); });
    }

    template <class Record>
    static void write_record(Writer& w, const Record& record) {
        w.begin_object();
        TextWriter members{w};
        describe(members, record);
        w.end_object();
    }
};

template <class Record>
Result<std::string, Error> single(const Record& record) {
    Writer w;
    TextWriter::write_record(w, record);
    return std::move(w).finish();
}

}  // namespace

const char* wire_name(SendStatus status) {
    switch (status) {
        case SendStatus::Sent:
            return "sent";
        case SendStatus::Queued:
            return "queued";
        case SendStatus::NoPerch:
            return "no_perch";
        case SendStatus::EmptyMessage:
            return "empty_message";
    }
    return "no_perch";
}

const char* wire_name(RingStatus status) {
    switch (status) {
        case RingStatus::SentAndReplied:
            return "sent_and_replied";
        case RingStatus::Queued:
            return "queued";
        case RingStatus::NoPerch:
            return "no_perch";
        case RingStatus::EmptyMessage:
            return "empty_message";
    }
    return "no_perch";
}

const char* wire_name(StopMode mode) {
    return mode == StopMode::All ? "all" : "single";
}

const char* wire_name(ReceiptState state) {
    return kReceiptStateNames[static_cast<int>(state)];
}

const char* wire_name(LogState state) {
    return kLogStateNames[static_cast<int>(state)];
}

Result<std::string, Error> to_json_text(const SendOutcome& outcome) {
    return single(outcome);
}

Result<std::string, Error> to_json_text(const RingOutcome& outcome) {
    return single(outcome);
}

Result<std::string, Error> to_json_text(const WhoamiOutcome& outcome) {
    return single(outcome);
}

Result<std::string, Error> to_json_text(const ListOutcome& outcome) {
    return single(outcome);
}

Result<std::string, Error> to_json_text(const PerchInfo& info) {
    return single(info);
}

Result<std::string, Error> to_json_text(const StopOutcome& outcome) {
    return single(outcome);
}

Result<std::string, Error> to_json_text(const DoctorOutcome& outcome) {
    return single(outcome);
}

Result<std::string, Error> to_json_text(const DoctorCheck& check) {
    return single(check);
}

Result<std::string, Error> to_json_text(const PerchStarted& started) {
    return single(started);
}

Result<std::string, Error> to_json_text(const InboxOutcome& outcome) {
    return single(outcome);
}

Result<std::string, Error> to_json_text(const SessionInboxOutcome& outcome) {
    return single(outcome);
}

SessionInboxOutcome session_view(const InboxOutcome& outcome) {
    SessionInboxOutcome view{outcome.zib_id, {}};
    view.messages.reserve(outcome.messages.size());
    for (const InboxMessage& m : outcome.messages) view.messages.push_back({m});
    return view;
}

Result<std::string, Error> to_json_text(const InboxMessage& message) {
    return single(message);
}

Result<std::string, Error> to_json_text(const ReceiptOutcome& outcome) {
    return single(outcome);
}

Result<std::string, Error> to_json_text(const DoingOutcome& outcome) {
    return single(outcome);
}

Result<std::string, Error> to_json_text(const WhoOutcome& outcome) {
    return single(outcome);
}

Result<std::string, Error> to_json_text(const LogOutcome& outcome) {
    return single(outcome);
}

Result<std::string, Error> to_json_text(const LogEntry& entry) {
    return single(entry);
}

Result<std::string, Error> to_json_text(const SendManyOutcome& outcome) {
    Writer w;
    w.array(outcome.outcomes,
            [](Writer& ww, const SendAttempt& a) { TextWriter::write_record(ww, a); });
    return std::move(w).finish();
}

}  // namespace zib
