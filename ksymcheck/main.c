/* ksymcheck: checks the symbol versions of a kernel module, or of a kABI symbol list, against
 * the reference lists of earlier releases and leaves the verdicts in result files. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checks.h"
#include "sysroot.h"

#define HELP_TEXT                                                                    \
    "usage: ksymcheck [-h] [-m <module_name.ko>] [-a <arch>] [-s <Module.kabi_*> | " \
    "Module.symvers] [-d <Module.kabi_*>] OPtions: \n"                               \
    "\t -h\t Help message\n"                                                         \
    "\t -m\t Please input the module name, add '.ko'\n"                              \
    "\t -a\t Please input the architecture\n"                                        \
    "\t -s\t Please input the source Module.kabi_* file or source Module.symvers\n"  \
    "\t -d\t Please input the destination Module.kabi_* file\n"                      \
    "\t Note:\t The best use is 'ksymcheck -m module.ko'. Don't add path. "

typedef struct {
    char module[100];
    char arch[100];
    char source[300];
    char destination[300];
    char mode[20];
} options;

static void take_value(char *field, size_t size, const char *value, char option) {
    if (strlen(value) >= size) {
        fprintf(stderr, "Invalid argument for -%c\n", option);
        exit(1);
    }
    strcpy(field, value);
}

/* Removes the entry `name` of the folder `dir` only when it is a regular file of the running user
 * with no second name. Nothing in the system makes that file any more, so whatever else stands
 * there (a folder, a link, a device, another user's file, a hard link to a file kept elsewhere)
 * is someone's data and stays. In a sticky folder such as /tmp no other user can swap the entry
 * between the look and the removal. */
static void remove_own_file(const char *dir, const char *name) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        st.st_nlink == 1)
        unlinkat(fd, name, 0);
    close(fd);
}

/* Mode 0: removes the module's temporary text file "/tmp/<module without .ko>.txt" (a file of the
 * running user's own, nothing else). */
static int remove_module_text(const char *module) {
    size_t len = strlen(module);
    if (len < 4) {
        puts("module_name 长度非法，请确认输入");
        return 253;
    }
    /* The last three characters are the ".ko", whatever they are. */
    char *base = xstrdup(module);
    base[len - 3] = '\0';
    if (!strchr(base, '/')) {
        char *tmp = sys_path("/tmp/");
        char *name = xmalloc(strlen(base) + 5);
        strcpy(name, base);
        strcat(name, ".txt");
        remove_own_file(tmp, name);
        free(name);
        free(tmp);
    }
    free(base);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 1) {
        fputs("usage: argv is not exit! \n", stderr);
        return 255;
    }
    options opt = {{0}};
    int c;
    /* The leading "-" hands non-options back in place (code 1) so they are skipped and the
     * options after them still read, even when POSIXLY_CORRECT would stop the scan there. */
    while ((c = getopt(argc, argv, "-a:d:m:s:t:h")) != -1) {
        switch (c) {
            case 1: break;
            case 'a': take_value(opt.arch, sizeof opt.arch, optarg, 'a'); break;
            case 'd': take_value(opt.destination, sizeof opt.destination, optarg, 'd'); break;
            case 'm': take_value(opt.module, sizeof opt.module, optarg, 'm'); break;
            case 's': take_value(opt.source, sizeof opt.source, optarg, 's'); break;
            case 't': take_value(opt.mode, sizeof opt.mode, optarg, 't'); break;
            case 'h': puts(HELP_TEXT); return 0;
            default: fputs("传入参数有误，请检查参数格式！\n", stderr); return 254;
        }
    }

    long mode = strtol(opt.mode, NULL, 10);
    for (;;) {
        if (mode == 3) {
            printf("对 %s 进行历史版本kabi校验.\n", opt.module);
            if (!check_history(opt.module, opt.arch)) puts("非桌面5.4和服务器4.19/6.6内核, 无法检测先前版本!");
            puts("结果显示完毕，按任意键返回主页面...");
            return 0;
        }
        if (mode == 5) {
            compare_symbol_lists(opt.source, opt.destination, opt.arch);
            return 0;
        }
        if (mode == 0) return remove_module_text(opt.module);

        /* Any other mode asks again for as long as input comes; its end means mode 0. */
        char answer;
        do {
            puts("输入选择有误，请重新输入，按任意键返回主界面...");
            fflush(stdout);
        } while (scanf(" %c", &answer) == 1);
        mode = 0;
    }
}
