/* The bare work of "zib send TARGET BODY" to a perch that is not live, as a
 * program of its own: open the perch's spool with SQLite, wait up to 5 s
 * for a lock, WAL mode, create the table when it is missing, insert the
 * message, close, then create the ".has-messages" marker. Reads QRV_HOME
 * and ZIB as zib does. */

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* home = getenv("QRV_HOME");
    const char* sender = getenv("ZIB");
    char path[4096];
    if (home == NULL || argc != 3) return 2;
    snprintf(path, sizeof path, "%s/zibery/%s/spool.db", home, argv[1]);
    sqlite3* db = NULL;
    sqlite3_stmt* insert = NULL;
    int done = 0;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        NULL) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", NULL, NULL, NULL);
        sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                     "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT "
                     "0, deferred INTEGER NOT NULL DEFAULT 0)",
                     NULL, NULL, NULL);
        if (sqlite3_prepare_v2(
                db, "INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, ?3)", -1,
                &insert, NULL) == SQLITE_OK) {
            sqlite3_bind_text(insert, 1, sender != NULL ? sender : "", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, argv[2], -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL));
            done = sqlite3_step(insert) == SQLITE_DONE;
        }
        sqlite3_finalize(insert);
    }
    sqlite3_close(db);
    if (!done) return 1;
    snprintf(path, sizeof path, "%s/zibery/%s/.has-messages", home, argv[1]);
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    close(fd);
    printf("queued for %s\n", argv[1]);
    return 0;
}
