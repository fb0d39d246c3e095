#include "commands/operation.h"

#include <cmath>
#include <iterator>
#include <utility>

namespace zib {

// Each operation's declaration, in the file of its command.
Operation send_operation();
Operation list_operation();
Operation stop_operation();
Operation doctor_operation();
Operation perch_operation();
Operation inbox_operation();
Operation ring_operation();
Operation whoami_operation();
Operation mcp_operation();
Operation reply_operation();
Operation receipt_operation();
Operation doing_operation();
Operation who_operation();
Operation log_operation();

namespace {

using Maker = Operation (*)();

// What `body` returns, or the fatal home failure that a getter of a home
// path throws (HomeError) as an error of kind Home.
template <class F>
auto home_failure_as_error(const F& body) -> decltype(body()) {
    try {
        return body();
    } catch (const HomeError& e) {
        return Error{e.what(), ErrorCode::Home};
    }
}

// Every operation of the table guarded: a run, a park and each look of its
// wait end with the home failure as an error, so the command line and the
// server's tools get it as any other failure.
Operation guarded(Operation op) {
    if (op.run) {
        op.run = [run = std::move(op.run)](const Context& context, const Args& args,
                                           const Handover& handover) {
            return home_failure_as_error([&] { return run(context, args, handover); });
        };
    }
    if (op.park) {
        op.park = [park = std::move(op.park)](const Context& context, const Args& args,
                                              const Handover& handover) {
            auto parked = home_failure_as_error([&] { return park(context, args, handover); });
            if (parked.is_ok() && parked.value()) {
                MailWait& wait = *parked.value();
                wait.look = [look = std::move(wait.look)](bool last) {
                    return home_failure_as_error([&] { return look(last); });
                };
            }
            return parked;
        };
    }
    return op;
}

// The table: one row an operation, in the order `zib --help` lists them.
// The operations are made one at a time, so that a run pays only for the
// declaration it uses.
constexpr std::pair<std::string_view, Maker> kTable[] = {
    {"send", send_operation},       {"list", list_operation},     {"stop", stop_operation},
    {"doctor", doctor_operation},   {"perch", perch_operation},   {"inbox", inbox_operation},
    {"ring", ring_operation},       {"whoami", whoami_operation}, {"reply", reply_operation},
    {"receipt", receipt_operation}, {"doing", doing_operation},   {"who", who_operation},
    {"log", log_operation},         {"mcp", mcp_operation},
};

}  // namespace

std::vector<Operation> operations() {
    std::vector<Operation> ops;
    ops.reserve(std::size(kTable));
    for (const auto& row : kTable) ops.push_back(guarded(row.second()));
    return ops;
}

std::optional<Operation> find_operation(std::string_view name) {
    for (const auto& [n, make] : kTable) {
        if (n == name) return guarded(make());
    }
    return std::nullopt;
}

Voice plain_voice() {
    const auto same = [](std::string_view text) { return std::string(text); };
    return Voice{same, same, [](Tone /*tone*/, std::string text) { return text; }};
}

std::size_t display_width(std::string_view text) {
    std::size_t cps = 0;
    for (const char c : text) cps += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return cps;
}

std::string pad(std::string text, std::size_t width) {
    const std::size_t cps = display_width(text);
    if (cps < width) text.append(width - cps, ' ');
    return text;
}

namespace {

// The value of `key` when it was given as a T.
template <class T>
std::optional<T> value_of(const Args& args, std::string_view key) {
    const auto it = args.values.find(key);
    if (it == args.values.end()) return std::nullopt;
    const T* value = std::get_if<T>(&it->second);
    if (value == nullptr) return std::nullopt;
    return *value;
}

}  // namespace

bool Args::flag(std::string_view key) const {
    return value_of<bool>(*this, key).value_or(false);
}

std::optional<std::string> Args::text(std::string_view key) const {
    return value_of<std::string>(*this, key);
}

std::optional<double> Args::seconds(std::string_view key) const {
    return value_of<double>(*this, key);
}

std::optional<std::uint32_t> Args::pid(std::string_view key) const {
    return value_of<std::uint32_t>(*this, key);
}

std::chrono::milliseconds milliseconds_of(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

}  // namespace zib
