// The zib command line.
#include <cstdio>

int main() {
    std::puts("zib: commands are not built yet");
    return 2;
}
