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

/* A new file ".<name>.tmp-XXXXXX" beside the result, with the mode a plain open would give. */
static FILE *open_beside(const char *dir, const char *file_name, char **temp) {
    *temp = xmalloc(strlen(dir) + strlen(file_name) + 13);
    sprintf(*temp, "%s.%s.tmp-XXXXXX", dir, file_name);
    int fd = mkstemp(*temp);
    if (fd < 0) return NULL;
    mode_t mask = umask(0);
    umask(mask);
    FILE *out = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "w") : NULL;
    if (!out) {
        close(fd);
        unlink(*temp);
    }
    return out;
}

/* Ends the temporary's writing and renames it over the result, which passes on its owner and
 * mode: a reader never sees half a result, a full disk leaves the earlier one whole, and a link
 * at the name is replaced, never written through. */
static int commit_beside(FILE *out, const char *temp, const char *path) {
    struct stat st;
    if (fflush(out) == 0 && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        if (fchown(fileno(out), st.st_uid, st.st_gid) != 0 && fchown(fileno(out), (uid_t)-1, st.st_gid) != 0) {
            /* A file that stays ours is no failure. */
        }
        fchmod(fileno(out), st.st_mode & 07777);
    }
    int failed = ferror(out);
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
