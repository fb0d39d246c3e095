/* The floor of an idle listener, as a program of its own: bind 127.0.0.1
 * with a port the system chooses, listen, print "<port>\n" on standard
 * output, then sleep in poll(2) on the listener for ever, accepting and
 * closing whatever connects. No SQLite, no C++ runtime. The receiving-side
 * benchmark reads its memory and its wake-ups beside those of an idle
 * perch. */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return 1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0) return 1;
    if (listen(listener, SOMAXCONN) != 0) return 1;
    socklen_t length = sizeof address;
    if (getsockname(listener, (struct sockaddr*)&address, &length) != 0) return 1;
    printf("%u\n", (unsigned)ntohs(address.sin_port));
    if (fflush(stdout) != 0) return 1;
    for (;;) {
        struct pollfd waiting = {listener, POLLIN, 0};
        if (poll(&waiting, 1, -1) < 0) continue;
        const int conn = accept(listener, NULL, NULL);
        if (conn >= 0) close(conn);
    }
}
