/* A plain C caller: loads libvanbridge.so by path, binds every export with
 * dlsym and runs the terminal check and a telegram approval against the
 * simulator, as a program in another language would.
 * Arguments: library path, velhost path, settings file. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* environ is handed to posix_spawn, so velhost inherits this process's environment, including the
   VANBRIDGE_DIR value set just before it is started. */
extern char** environ;

/* These pointer types must match the argument lists of the exports they are cast onto; dlsym
   returns an untyped pointer, so the compiler cannot catch a mismatch. */
typedef int (*check_fn)(const char*, int, const char*, const char*);
typedef int (*kv_fn)(int, char*, int, const char*, const char*, const char*, char*, int, const char*, int,
                     const char*);
typedef int (*tg_fn)(int, char*, int, const char*, int, const char*, const char*, int, char*, char*,
                     const char*, int, int, const char*, char*);

/* Each name is looked up once in the binding loop. A missing name only sets rc, so the calls
   further down still run. The closing message counts these entries. */
static const char* const names[] = {"VEL_KApproval",
                                    "VB_VEL_KApproval",
                                    "CheckTID",
                                    "VB_CheckTID",
                                    "VEL_Approval_Beroltas",
                                    "VB_VEL_Approval_Beroltas",
                                    "VEL_Approval_Corvinta",
                                    "VB_VEL_Approval_Corvinta",
                                    "VEL_Approval_Mirelo",
                                    "VB_VEL_Approval_Mirelo",
                                    "VEL_Approval_Sunvale",
                                    "VB_VEL_Approval_Sunvale"};

/* Prints the reason and returns 1, so callers can write either "return fail(...)" or "rc =
   fail(...)". */
static int fail(const char* what)
{
    fprintf(stderr, "dlopen_test: %s\n", what);
    return 1;
}

/* Starts velhost on a free port; returns the port, 0 on failure. */
static int start_host(const char* exe, const char* settings, pid_t* pid)
{
    int out[2];
    char line[128];
    size_t n = 0;
    /* The test does not pick the port. It reads the port back from velhost's first output line. */
    char* argv[] = {(char*)exe,       "--port", "0",          "--settings", (char*)settings,
                    "--idle-exit-ms", "30000",  "--kv-reply", "R07=0000;",  NULL};
    posix_spawn_file_actions_t fa;
    if (pipe(out) != 0)
        return 0;
    posix_spawn_file_actions_init(&fa);
    /* The pipe's write end becomes the child's standard output, and the child closes its copy of
       the read end. Together with the parent's close of out[1] below, a read then sees end of file
       once velhost closes its output. */
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(pid, exe, &fa, NULL, argv, environ) != 0)
        return 0;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    /* Reads one byte at a time, at most 127 characters. It stops at a newline, at end of file, on
       a read error, or after ten seconds with no byte. Reading byte by byte leaves anything after
       the first line unread. */
    while (n + 1 < sizeof line) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0 || read(out[0], line + n, 1) != 1 || line[n] == '\n')
            break;
        n++;
    }
    /* n is at most 127 here, so the terminating zero stays inside line. */
    line[n] = '\0';
    close(out[0]);
    return strncmp(line, "listening 127.0.0.1:", 20) == 0 ? atoi(line + 20) : 0;
}

int main(int argc, char** argv)
{
    struct stat st;
    char dir[] = "/tmp/vanbridge-c-XXXXXX";
    void* lib;
    size_t i;
    pid_t pid = -1;
    int port, rc = 0;
    /* Writable, because the test checks afterward that the call cleared its first byte. */
    char telegram[] = "0123456789AD1N9410123456789012";
    /* All three buffers are zeroed before use, so strlen(replyLen) == 4 holds only if exactly four
       characters were written. */
    char reply[2048], message[64], replyLen[5];

    if (argc < 4)
        return fail("usage: dlopen_test LIB VELHOST SETTINGS");
    /* Exit status 77 is the skip status of automake-style test harnesses, so a missing velhost is
       not reported as a failure. */
    if (stat(argv[2], &st) != 0) {
        fprintf(stderr, "dlopen_test: %s not built, skipped\n", argv[2]);
        return 77;
    }
    /* RTLD_NOW resolves every undefined symbol of the library at load time, so a missing
       dependency fails here with dlerror's text. RTLD_LOCAL keeps the library's symbols out of
       later global lookups. */
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return fail(dlerror());
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if (!dlsym(lib, names[i])) {
            fprintf(stderr, "dlopen_test: missing %s\n", names[i]);
            rc = 1;
        }
    }
    /* mkdtemp replaces the XXXXXX in dir in place, so dir then names the created directory. */
    if (!mkdtemp(dir))
        return fail("mkdtemp");
    {
        char cmd[512];
        snprintf(cmd, sizeof cmd, "cp '%s' '%s/vanbridge.ini'", argv[3], dir);
        if (system(cmd) != 0)
            return fail("copy settings");
    }
    /* Set before start_host, so the spawned velhost inherits it as well as this process. */
    setenv("VANBRIDGE_DIR", dir, 1);

    /* velhost is given the original settings path, not the copy in dir. */
    port = start_host(argv[2], argv[3], &pid);
    if (port <= 0)
        return fail("velhost did not start");

    if (((check_fn)dlsym(lib, "VB_CheckTID"))("127.0.0.1", port, "1234567890", "X") != 1)
        rc = fail("VB_CheckTID did not accept");

    /* Zero-filling lets the string checks below find a terminator wherever the library stops
       writing. */
    memset(reply, 0, sizeof reply);
    memset(message, 0, sizeof message);
    memset(replyLen, 0, sizeof replyLen);
    if (((tg_fn)dlsym(lib, "VB_VEL_Approval_Beroltas"))(1, telegram, (int)strlen(telegram), "", 0, "", "", 1,
                                                        reply, message, "127.0.0.1", port, 0, "",
                                                        replyLen) != 0)
        rc = fail("VB_VEL_Approval_Beroltas did not answer 0");
    /* Passes only if the reply starts with "VEL0210", replyLen holds exactly four characters, and
       the telegram's first byte was zeroed by the call. */
    if (strncmp(reply, "VEL0210", 7) != 0 || strlen(replyLen) != 4 || telegram[0] != '\0')
        rc = fail("unexpected reply, length or unscrubbed telegram");

    {
        char record[] = "S01=EX;S02=D2;";
        memset(reply, 0, sizeof reply);
        /* The expected reply is exactly the --kv-reply text velhost was started with, so the
           record reply must come back unchanged. */
        if (((kv_fn)dlsym(lib, "VEL_KApproval"))(1, record, (int)strlen(record), "", "", "", reply, 0,
                                                 "127.0.0.1", port, "") != 0 ||
            strcmp(reply, "R07=0000;") != 0)
            rc = fail("VEL_KApproval");
    }

    /* waitpid after SIGTERM reaps velhost before the library is unloaded and the directory
       removed. */
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
    dlclose(lib);
    {
        char cmd[512];
        snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
        if (system(cmd) != 0)
            rc = fail("cleanup");
    }
    /* Success is printed only when no check failed; each failing check has already printed its own
       line. */
    if (rc == 0)
        printf("dlopen_test: %zu exports bound, calls answered\n", sizeof names / sizeof names[0]);
    return rc;
}
