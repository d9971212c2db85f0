/* Compares the symbol records of a kernel module, or of a list file, with other lists and writes
   the differences to result files. check_history dumps the module's symbols through modprobe,
   derives the kernel line from uname and uses both line and architecture to pick the reference
   lists. compare_symbol_lists needs neither tool and compares two given files. Failing to create
   the temporary file, the pipe or a process ends the whole program with exit, so callers get no
   error value for these. */
#define _POSIX_C_SOURCE 200809L
#include "checks.h"

#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"
#include "sysroot.h"

extern char **environ;

#define MODULE_TOOL "/sbin/modprobe"
/* Must end in a slash, because list names are appended to it directly. */
#define REFERENCE_DIR "/usr/share/ksymcheck/"

/* Starts again when a signal interrupts the wait. The exit status is dropped, so a tool that fails
   shows only through what it did or did not print. */
static void wait_child(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

/* posix_spawn reports a failed exec as its own failure; a tool that is there but cannot be
 * run is no failure to create a process. */
static int exec_failure(int err) {
    return err == ENOENT || err == EACCES || err == ENOEXEC || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG ||
           err == EPERM;
}

/* Fills set with the records modprobe prints for the module; the caller frees it with
   free_symbol_list. */
void dump_module_symbols(const char *module, symbol_list *set) {
    memset(set, 0, sizeof *set);
    /* mkstemp replaces the X characters in this buffer, so tmp afterwards holds the real name that
       unlink needs. */
    char *tmp = sys_path("/tmp/tmp-XXXXXX");
    int fd = mkstemp(tmp);
    if (fd < 0) {
        puts("Creat tempfile failed.");
        exit(255);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, STDOUT_FILENO);
    char *argv[] = {MODULE_TOOL, "--dump-modversion", (char *)module, NULL};
    fflush(stdout);
    pid_t pid;
    int err = posix_spawn(&pid, MODULE_TOOL, &fa, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err == 0) {
        /* If modprobe is there or not but cannot be run, neither branch is taken and the still
           empty file is read below like any other output. */
        wait_child(pid);
    } else if (!exec_failure(err)) {
        fprintf(stderr, "%s: %s\n", "读取模块符号失败！", strerror(err));
        close(fd);
        unlink(tmp);
        exit(254);
    }
    /* The child wrote through the same open file, so the shared position stands at the end of its
       output. Without the rewind nothing would be read. */
    FILE *in = (lseek(fd, 0, SEEK_SET) == 0) ? fdopen(fd, "r") : NULL;
    if (!in) {
        fprintf(stderr, "Can't open the %s\n", tmp);
        unlink(tmp);
        exit(255);
    }
    read_symbol_records(in, set);
    /* Also closes fd, which the stream took over in fdopen. */
    fclose(in);
    unlink(tmp);
    free(tmp);
}

/* Judges the running kernel by the first six characters of its release: "5.4.18-100-generic" is
   cut to "5.4.18". */
kernel_line detect_kernel_line(void) {
    int pipefd[2];
    if (pipe(pipefd) < 0) {
        fprintf(stderr, "%s: %s\n", "读取内核版本号失败！", strerror(errno));
        exit(255);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    posix_spawn_file_actions_addclose(&fa, pipefd[1]);
    char *argv[] = {"uname", "-r", NULL};
    fflush(stdout);
    pid_t pid;
    int err = posix_spawnp(&pid, "uname", &fa, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    /* The parent has to give up its write end, or the read loop would never see the end of the
       data. */
    close(pipefd[1]);
    if (err != 0) {
        close(pipefd[0]);
        fprintf(stderr, "%s: %s\n", "读取内核版本号失败！", strerror(err));
        exit(255);
    }
    /* Keep the first word; drain the rest so the command never blocks on a full pipe. */
    char word[7] = {0};
    /* Counts the characters kept, at most six; the seventh byte of word stays zero and ends the
       string for strcmp. */
    size_t len = 0;
    int started = 0, ended = 0;
    char buf[4096];
    ssize_t got;
    while ((got = read(pipefd[0], buf, sizeof buf)) != 0) {
        if (got < 0) {
            /* An interrupted read is repeated; another error ends the loop with what has arrived
               so far. */
            if (errno == EINTR) continue;
            break;
        }
        /* started and ended live outside the read loop, so leading blanks are skipped and a word
           split over two reads is still put together. */
        for (ssize_t i = 0; i < got && !ended; i++) {
            char c = buf[i];
            int blank = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
            if (blank) {
                if (started) ended = 1;
            } else {
                started = 1;
                if (len < 6)
                    word[len++] = c;
                else
                    ended = 1;
            }
        }
    }
    close(pipefd[0]);
    /* Waits only after the pipe is drained; the other way round, a child blocked on a full pipe
       would never exit. */
    wait_child(pid);

    if (len < 6) return KERNEL_UNRECOGNISED;
    if (strcmp(word, "5.4.18") == 0) return KERNEL_DESKTOP;
    /* These are prefixes: "4.19.9" also covers 4.19.90, and "6.6.0-" needs the dash to reach six
       characters. */
    if (strcmp(word, "4.19.9") == 0 || strcmp(word, "6.6.0-") == 0) return KERNEL_SERVER;
    if (strcmp(word, "5.4.96") == 0 || strcmp(word, "4.19.7") == 0) return KERNEL_NO_EARLIER;
    return KERNEL_UNRECOGNISED;
}

/* What one kernel line offers for an architecture: lists, or a message instead. */
typedef struct {
    /* Lists are numbered from 0 to count - 1. Zero means there are none, and then message must be
       set, because check_history prints it without a test. */
    int count;
    const char *pattern; /* below the reference directory, with %d for the list number */
    const char *message; /* printed when there is no list */
} line_lists;

typedef struct {
    const char *arch;
    line_lists desktop;
    line_lists server;
} arch_lists;

static const arch_lists reference_table[] = {
    {"x86_64", {6, "desktop/x86/Module.kabi_x86_64_%d", NULL}, {3, "server/x86/Module.kabi_x86_64_%d", NULL}},
    {"aarch64", {5, "desktop/arm64/Module.kabi_aarch64_%d", NULL}, {3, "server/arm64/Module.kabi_aarch64_%d", NULL}},
    {"mips64el", {4, "desktop/mips/Module.kabi_mips64_%d", NULL}, {0, NULL, "服务器版本不包含mips64el版本检测！\n"}},
    {"loongarch64",
     {0, NULL, "桌面版本Loongarch架构白名单无变化，不进行先前版本测试!"},
     {3, "server/loongarch/Module.kabi_loongarch64_%d", NULL}},
    {"sw_64", {3, "desktop/sw64/Module.kabi_sw64_%d", NULL}, {0, NULL, "服务器版本不包含sw64版本检测！\n"}},
};

static void check_reference_lists(const line_lists *lists, const symbol_list *set, const char *arch) {
    char *dir = sys_path(REFERENCE_DIR);
    for (int i = 0; i < lists->count; i++) {
        char name[128];
        /* With number 2 the first desktop pattern gives "desktop/x86/Module.kabi_x86_64_2". The
           buffer is used again below for the result file's name. */
        snprintf(name, sizeof name, lists->pattern, i);
        char *path = xmalloc(strlen(dir) + strlen(name) + 1);
        strcpy(path, dir);
        strcat(path, name);
        symbol_list ref;
        load_symbol_list(path, &ref);
        free(path);

        comparison c;
        compare_records(set, &ref, &c);
        print_list_heading(i, arch);
        /* Each reference list gets a result file with its own number, starting with
           "0_module_compare.txt". */
        snprintf(name, sizeof name, "%d_module_compare.txt", i);
        write_result(&c, name);
        free_comparison(&c);
        free_symbol_list(&ref);
    }
    free(dir);
}

/* Returns 1 when the comparison ran or there was nothing to compare with, and 0 for an unknown
   kernel or architecture. The module is dumped first, and each return path has to free set. */
int check_history(const char *module, const char *arch) {
    symbol_list set;
    dump_module_symbols(module, &set);
    kernel_line line = detect_kernel_line();
    if (line == KERNEL_UNRECOGNISED) {
        free_symbol_list(&set);
        return 0;
    }
    if (line == KERNEL_NO_EARLIER) {
        puts("奥凡9a0/990系列, 无先前版本, 不需要检测！");
        free_symbol_list(&set);
        return 1;
    }
    puts("*---------------历史版本的KABI兼容性检测结果----------------*");
    const arch_lists *row = NULL;
    for (size_t i = 0; i < sizeof reference_table / sizeof reference_table[0]; i++)
        if (strcmp(reference_table[i].arch, arch) == 0) row = &reference_table[i];
    if (!row) {
        puts("该系统架构存在问题, 请检查!");
        free_symbol_list(&set);
        return 0;
    }
    /* The kernel line picks the column of the row; the two other lines have already returned
       above. */
    const line_lists *lists = line == KERNEL_DESKTOP ? &row->desktop : &row->server;
    if (lists->count == 0)
        fputs(lists->message, stdout);
    else
        check_reference_lists(lists, &set, arch);
    free_symbol_list(&set);
    return 1;
}

/* Here arch only appears in the message and does not affect the comparison. */
void compare_symbol_lists(const char *source, const char *destination, const char *arch) {
    symbol_list src, dst;
    load_symbol_list(source, &src);
    load_symbol_list(destination, &dst);
    comparison c;
    compare_records(&src, &dst, &c);
    puts(SEPARATOR_LINE);
    printf("在 %s 架构下，%s 对比 %s 版本KABI检测结果已保存到文件" OUTPUT_DIR "%s。 \n", arch, source, destination,
           "sys_comapre.txt");
    /* The file name also stands in the message above, so both must be changed together. */
    write_result(&c, "sys_comapre.txt");
    free_comparison(&c);
    free_symbol_list(&src);
    free_symbol_list(&dst);
}
