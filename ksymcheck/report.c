#define _POSIX_C_SOURCE 200809L
#include "report.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysroot.h"

static void result_failed(void) {
    /* The message names this fixed text whatever file failed. */
    printf("%s 文件打开失败!!!\n", "指定版本KABI对比.txt");
    exit(255);
}

/* A new file ".<name>.tmp-XXXXXX" beside the result, with the mode a plain open would give less
 * any write right of others (see commit_beside). */
static FILE *open_beside(const char *dir, const char *file_name, char **temp) {
    *temp = xmalloc(strlen(dir) + strlen(file_name) + 13);
    sprintf(*temp, "%s.%s.tmp-XXXXXX", dir, file_name);
    int fd = mkstemp(*temp);
    if (fd < 0) return NULL;
    mode_t mask = umask(0);
    umask(mask);
    FILE *out = fchmod(fd, 0644 & ~mask) == 0 ? fdopen(fd, "w") : NULL;
    if (!out) {
        close(fd);
        unlink(*temp);
    }
    return out;
}

/* Ends the temporary's writing and renames it over the result: a reader never sees half a
 * result, a full disk leaves the earlier one whole, and a link at the name is replaced, never
 * written through. The folder may be one every user writes in: a file at the name passes on its
 * group and mode only when it is the running user's, setuid and setgid never, and the result is
 * writable by no one else, so nobody can change a verdict before it is read. */
static int commit_beside(FILE *out, const char *temp, const char *path) {
    struct stat st;
    int fd = fileno(out);
    int failed = fflush(out) != 0;
    if (!failed && lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        /* Group first: a change of group may clear mode bits. A group we are no member of
         * is no failure; the result keeps the one it was made with. */
        if (fchown(fd, (uid_t)-1, st.st_gid) != 0) {
            /* kept */
        }
        failed = fchmod(fd, st.st_mode & 0755) != 0;
    }
    failed |= ferror(out);
    failed |= fclose(out) != 0;
    if (!failed && rename(temp, path) == 0) return 0;
    unlink(temp);
    return -1;
}

void write_result(const comparison *c, const char *file_name) {
    char *dir = sys_path(OUTPUT_DIR);
    char *path = xmalloc(strlen(dir) + strlen(file_name) + 1);
    strcpy(path, dir);
    strcat(path, file_name);
    char *temp = NULL;
    FILE *out = open_beside(dir, file_name, &temp);
    free(dir);
    if (!out) result_failed();
    size_t a = c->total, k = c->k, n = c->n;
    if (k == 0 && n == 0) {
        fputs("compare_restult: 0\n版本KABI兼容!\n", out);
    } else if (k == 0 && n == a) {
        /* The blank before the colon is what the reader has always been given. */
        fputs("compare_restult : -1\n符号都不在管控范围内, 模块有误, 请检查!\n", out);
    } else if (k == 0) {
        fputs("compare_restult: 1\n", out);
        fprintf(out,
                "管控范围内的%zu个符号KABI兼容，                                "
                "存在不在管控范围内的%zu个符号无法判断!\n",
                a - n, n);
        fprintf(out, "管控范围外的符号有%zu个, 符号名称为：\n", n);
        for (size_t i = 0; i < n; i++) fprintf(out, "out_inline: %s\n", c->uncontrolled[i]);
    } else if (k == a) {
        fputs("compare_restult: -1\n符号都不兼容, 输入模块有误, 请检查模块！\n", out);
    } else {
        fputs("compare_restult: 2\n版本KABI 不 兼容!\n", out);
        fprintf(out, "不兼容的符号有%zu个, 符号名称为：\n", k);
        for (size_t i = 0; i < k; i++) fprintf(out, "not_com: %s\n", c->incompatible[i]);
        if (n > 0) {
            fprintf(out, "不在管控范围内的符号有%zu个, 符号名称为：\n", n);
            for (size_t i = 0; i < n; i++) fprintf(out, "out_inline: %s\n", c->uncontrolled[i]);
        }
    }
    fputs(SEPARATOR_LINE "\n", out);
    int failed = commit_beside(out, temp, path);
    free(temp);
    free(path);
    if (failed) result_failed();
}

void print_list_heading(int i, const char *arch) {
    static const char *const texts[] = {
        "(1) 在%s架构下 4.19-90-52.x 版本KABI检测结果: \n",
        "(2) 在%s架构下 4.19.90-89.x 版本KABI检测结果: \n",
        "(3) 在%s架构下 6.6.0-14.x 版本KABI检测结果: \n",
    };
    if (strcmp(arch, "x86_64") == 0 || strcmp(arch, "aarch64") == 0 || strcmp(arch, "loongarch64") == 0) {
        if (i >= 0 && i <= 2) {
            puts(SEPARATOR_LINE);
            printf(texts[i], arch);
            putchar('\n');
        } else {
            puts("服务器内核版本KABI检测暂不支持该内核版本");
            putchar('\n');
        }
    } else if (strcmp(arch, "mips64el") == 0 || strcmp(arch, "sw_64") == 0) {
        puts("服务器内核版本KABI检测暂不支持该架构");
    }
}
