#pragma once
// What the Windows code that starts children shares: quoting a command line
// and restricting the handles a child inherits to an explicit list. Windows
// only; windows.h stays out of this header (a HANDLE is a void*).

#include <string>
#include <vector>

namespace zib::detail {

// Appends one argument (after a blank unless the line is empty) quoted so
// that the C runtime's command-line parser (and git's) gives it back unchanged:
// backslashes are literal except before a double quote, where each is
// doubled and the quote escaped.
void append_argument(std::wstring& command_line, const std::wstring& arg);

// The attribute list that restricts inheritance to exactly these handles
// (each of them inheritable), for STARTUPINFOEXW and
// EXTENDED_STARTUPINFO_PRESENT. The handles must stay open until the child
// is created.
class HandleListAttribute {
  public:
    explicit HandleListAttribute(std::vector<void*> handles);
    ~HandleListAttribute();
    HandleListAttribute(const HandleListAttribute&) = delete;
    HandleListAttribute& operator=(const HandleListAttribute&) = delete;

    bool ok() const { return ok_; }
    // The LPPROC_THREAD_ATTRIBUTE_LIST.
    void* get() { return storage_.data(); }

  private:
    std::vector<void*> handles_;  // must outlive CreateProcessW
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
    bool ok_ = false;
};

}  // namespace zib::detail
