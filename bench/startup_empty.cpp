// The empty C++ program the start-up benchmark measures zib against: it
// loads what zib loads (the C++ runtime as it is linked, the system SQLite
// library) and does nothing. The one call keeps SQLite among the libraries
// loaded when the linker drops those a program does not use.

#include <sqlite3.h>

int main() {
    return sqlite3_libversion_number() > 0 ? 0 : 1;
}
