/* Loads libvanrelay.so the way a C host application would and runs one
 * exchange of each kind against the simulator program.
 * usage: vanrelay_dlopen_test LIBRARY SIMULATOR KEYFILE */

#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The signatures of the two exported functions as a C host would declare them. */
typedef int (*approval_fn)(const char*, int, char*, char*, const char*, int, int);
typedef int (*relay_fn)(const char*, int, const char*, int, char*);

static int failures = 0;

/* A failed check is counted and printed but does not stop the test, so every check runs. */
#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                         \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

static int copy_file(const char* from, const char* to)
{
    FILE* in = fopen(from, "rb");
    FILE* out = fopen(to, "wb");
    char buf[4096];
    size_t n;
    if (in == NULL || out == NULL)
        return -1;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        fwrite(buf, 1, n, out);
    fclose(in);
    fclose(out);
    return 0;
}

static void write_text(const char* path, const char* text)
{
    FILE* f = fopen(path, "wb");
    if (f != NULL) {
        fputs(text, f);
        fclose(f);
    }
}

static int exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

static void log_name(char* out, size_t size, const char* dir, int days_ago)
{
    /* Steps back whole 86400-second days and names the log with the local date, as
       vanrelay_YYYYMMDD.LOG. */
    time_t t = time(NULL) - (time_t)days_ago * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    snprintf(out, size, "%s/vanrelay_%04d%02d%02d.LOG", dir, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int main(int argc, char** argv)
{
    char dir[] = "/tmp/vanrelay-dlopen-XXXXXX";
    char path[512], old_log[512], today_log[512], command[2048], line[128];
    unsigned port = 0;
    FILE* sim;
    void* lib;
    approval_fn approval;
    relay_fn relay;

    if (argc != 4) {
        fprintf(stderr, "usage: %s LIBRARY SIMULATOR KEYFILE\n", argv[0]);
        return 2;
    }
    if (mkdtemp(dir) == NULL)
        return 2;
    /* Set before dlopen so the library finds the key file and log settings in the temporary
       folder. */
    setenv("QUENTOR_LOG_DIR", dir, 1);
    snprintf(path, sizeof path, "%s/QntRelayKey.INI", dir);
    if (copy_file(argv[3], path) != 0)
        return 2;
    /* Retention runs when the library is loaded. */
    snprintf(path, sizeof path, "%s/QntSignOcx.INI", dir);
    /* LOG_DATE=3 keeps three days of logs, so the ten-day-old log written next must be deleted
       once the library loads. */
    write_text(path, "[LOCAL_LOG]\r\nLOG_DATE=3\r\n");
    log_name(old_log, sizeof old_log, dir, 10);
    write_text(old_log, "old\n");

    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    CHECK(!exists(old_log));
    approval = (approval_fn)dlsym(lib, "QNT_Approval_Berolt");
    relay = (relay_fn)dlsym(lib, "QNT_Van_ConnSndRcv");
    CHECK(approval != NULL);
    CHECK(relay != NULL);
    /* A C++ symbol of the library must not be resolvable, only the C entry points. */
    CHECK(dlsym(lib, "_ZN8vanrelay14approvalBeroltEPKciPcS2_S1_i") == NULL); /* internals stay hidden */
    if (approval == NULL || relay == NULL)
        return 1;

    snprintf(command, sizeof command, "'%s' --port 0 --keys '%s' --max-connections 2 --idle-exit 20", argv[2],
             argv[3]);
    sim = popen(command, "r");
    if (sim == NULL || fgets(line, sizeof line, sim) == NULL ||
        sscanf(line, "listening 127.0.0.1:%u", &port) != 1) {
        fprintf(stderr, "simulator did not start\n");
        return 1;
    }

    {
        char reply[4096] = {0};
        char status[32] = {0};
        const char* request = "C PROGRAM TEST 1";
        int r = approval(request, (int)strlen(request), reply, status, "127.0.0.1", (int)port, 0);
        CHECK(r == 31);
        CHECK(strcmp(status, "Good") == 0);
        CHECK(memcmp(reply, "QNTSIM APPROVED 0000 TEST REPLY", 31) == 0);
    }
    {
        char reply[4109] = {0};
        const char* telegram = "0000QNTRELAYHDR-ABCDEF4G-TAILBODY";
        int r = relay("127.0.0.1", (int)port, telegram, 5, reply);
        /* The reply is the 29-byte header echoed back, a 31-byte body and a carriage return. */
        CHECK(r == 29 + 31 + 1);
        CHECK(memcmp(reply, telegram, 29) == 0);
        CHECK(r > 0 && reply[r - 1] == '\r');
    }
    {
        char reply[16] = {0};
        char status[32] = {0};
        /* An empty address fails before any connection, so the simulator still sees only two
           connections. */
        CHECK(approval("x", 1, reply, status, "", 1, 0) == -1);
        CHECK(strcmp(status, "IP_PORT ERROR") == 0);
    }
    CHECK(pclose(sim) == 0); /* the simulator ends after its two connections */

    log_name(today_log, sizeof today_log, dir, 0);
    /* The exchanges above must have written today's log in the folder. */
    CHECK(exists(today_log));
    CHECK(dlclose(lib) == 0);

    /* The folder and everything the library wrote in it are removed whether the checks passed or
       not. */
    snprintf(command, sizeof command, "rm -rf '%s'", dir);
    if (system(command) != 0)
        fprintf(stderr, "could not remove %s\n", dir);
    if (failures == 0)
        printf("vanrelay dlopen test passed\n");
    return failures == 0 ? 0 : 1;
}
