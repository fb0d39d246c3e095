#include "commands/outcomes.h"

#include <charconv>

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
    Result<std::string, JsonError> finish() && {
        if (bad_) return JsonError{"text is not valid UTF-8"};
        return std::move(out_);
    }

  private:
    std::string out_;
    bool first_ = true;
    bool bad_ = false;
};

void write(Writer& w, const PerchInfo& p) {
    w.begin_object();
    w.key("id").string(p.id);
    w.key("pending").number(p.pending);
    w.key("state").string(p.state);
    w.key("online").boolean(p.online);
    w.key("is_live").boolean(p.is_live);
    w.end_object();
}

void write(Writer& w, const DoctorCheck& c) {
    w.begin_object();
    w.key("name").string(c.name);
    w.key("status").string(c.status);
    w.key("detail").string(c.detail);
    w.end_object();
}

void write_text(Writer& w, const std::string& s) {
    w.string(s);
}

template <class T>
Result<std::string, JsonError> single(const T& record) {
    Writer w;
    write(w, record);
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

Result<std::string, JsonError> to_json_text(const SendOutcome& o) {
    Writer w;
    w.begin_object();
    w.key("target").string(o.target);
    w.key("status").string(wire_name(o.status));
    w.key("queued").boolean(o.queued);
    w.end_object();
    return std::move(w).finish();
}

Result<std::string, JsonError> to_json_text(const RingOutcome& o) {
    Writer w;
    w.begin_object();
    w.key("target").string(o.target);
    w.key("status").string(wire_name(o.status));
    w.key("reply").optional_string(o.reply);
    w.end_object();
    return std::move(w).finish();
}

Result<std::string, JsonError> to_json_text(const WhoamiOutcome& o) {
    Writer w;
    w.begin_object();
    w.key("zib_id").string(o.zib_id);
    w.key("is_live").boolean(o.is_live);
    w.end_object();
    return std::move(w).finish();
}

Result<std::string, JsonError> to_json_text(const ListOutcome& o) {
    Writer w;
    w.begin_object();
    w.key("online").array(o.online, [](Writer& ww, const PerchInfo& p) { write(ww, p); });
    w.key("offline").array(o.offline, [](Writer& ww, const PerchInfo& p) { write(ww, p); });
    w.end_object();
    return std::move(w).finish();
}

Result<std::string, JsonError> to_json_text(const PerchInfo& info) {
    return single(info);
}

Result<std::string, JsonError> to_json_text(const StopOutcome& o) {
    Writer w;
    w.begin_object();
    w.key("stopped").array(o.stopped, [](Writer& ww, const std::string& s) { write_text(ww, s); });
    w.key("mode").string(wire_name(o.mode));
    w.end_object();
    return std::move(w).finish();
}

Result<std::string, JsonError> to_json_text(const DoctorOutcome& o) {
    Writer w;
    w.begin_object();
    w.key("checks").array(o.checks, [](Writer& ww, const DoctorCheck& c) { write(ww, c); });
    w.key("pass_count").number(o.pass_count);
    w.key("warn_count").number(o.warn_count);
    w.key("fail_count").number(o.fail_count);
    w.end_object();
    return std::move(w).finish();
}

Result<std::string, JsonError> to_json_text(const DoctorCheck& check) {
    return single(check);
}

Result<std::string, JsonError> to_json_text(const PerchStarted& o) {
    Writer w;
    w.begin_object();
    w.key("zib_id").string(o.zib_id);
    w.key("pid").number(o.pid);
    w.key("address").string(o.address);
    w.key("dir").string(o.dir);
    w.end_object();
    return std::move(w).finish();
}

Result<std::string, JsonError> to_json_text(const InboxOutcome& o) {
    Writer w;
    w.begin_object();
    w.key("zib_id").string(o.zib_id);
    w.key("messages").array(o.messages, [](Writer& ww, const InboxMessage& m) {
        ww.begin_object();
        ww.key("id").integer(m.id);
        ww.key("from").string(m.from);
        ww.key("text").string(m.text);
        ww.key("created_at").integer(m.created_at);
        ww.end_object();
    });
    w.end_object();
    return std::move(w).finish();
}

}  // namespace zib
