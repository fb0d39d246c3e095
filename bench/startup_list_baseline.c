/* The bare work of "zib list --json", as a program of its own: read the
 * zibery's entries, read each perch's info.json, open each perch's spool
 * with SQLite (with the stores' busy wait) and count its pending rows;
 * print the totals. Reads QRV_HOME as zib does. */

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static long pending_rows(const char* spool) {
    sqlite3* db = NULL;
    sqlite3_stmt* count = NULL;
    long rows = 0;
    if (sqlite3_open_v2(spool, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0", -1, &count,
                               NULL) == SQLITE_OK &&
            sqlite3_step(count) == SQLITE_ROW) {
            rows = (long)sqlite3_column_int64(count, 0);
        }
        sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return rows;
}

int main(void) {
    const char* home = getenv("QRV_HOME");
    char path[4096];
    if (home == NULL) return 1;
    snprintf(path, sizeof path, "%s/zibery", home);
    DIR* zibery = opendir(path);
    if (zibery == NULL) return 1;
    long perches = 0;
    long pending = 0;
    size_t bytes = 0;
    const struct dirent* entry;
    while ((entry = readdir(zibery)) != NULL) {
        if (entry->d_name[0] == '.' || entry->d_type != DT_DIR) continue;
        char record[65536];
        snprintf(path, sizeof path, "%s/zibery/%s/info.json", home, entry->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = read(fd, record, sizeof record);
        close(fd);
        if (n > 0) bytes += (size_t)n;
        snprintf(path, sizeof path, "%s/zibery/%s/spool.db", home, entry->d_name);
        pending += pending_rows(path);
        ++perches;
    }
    closedir(zibery);
    printf("{\"perches\":%ld,\"pending\":%ld,\"bytes\":%zu}\n", perches, pending, bytes);
    return 0;
}
