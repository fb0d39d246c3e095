// Command-line quoting and the inherited-handle list for starting children
// on Windows.

// The explicit handle list needs Windows 7 headers.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0601
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "base/win_spawn.h"

namespace zib::detail {

void append_argument(std::wstring& command_line, const std::wstring& arg) {
    if (!command_line.empty()) command_line += L' ';
    // An empty argument has to be written as a pair of quotes, or the child would not receive it
    // at all.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        command_line += arg;
        return;
    }
    command_line += L'"';
    // The end is tested inside the loop, after the backslashes are counted, so that a trailing run
    // of them is still written out.
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            // Doubled so that the closing quote stays a quote.
            command_line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Each backslash is doubled and one more escapes the quote: a single backslash before
            // a quote becomes three, then the quote.
            command_line.append(backslashes * 2 + 1, L'\\');
            command_line += L'"';
        } else {
            command_line.append(backslashes, L'\\');
            command_line += *it;
        }
    }
    command_line += L'"';
}

HandleListAttribute::HandleListAttribute(std::vector<void*> handles)
    : handles_(std::move(handles)) {
    // The first call is expected to fail and only reports the size needed; a size still zero means
    // there is nothing to allocate, and ok() stays false.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return;
    storage_.resize(size);
    auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    // Kept apart from ok_ because an initialized list must be deleted even when adding the handles
    // fails.
    initialized_ = true;
    ok_ = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
}

HandleListAttribute::~HandleListAttribute() {
    if (initialized_)
        ::DeleteProcThreadAttributeList(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(get()));
}

}  // namespace zib::detail
