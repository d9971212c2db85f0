#include "report.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sysroot.h"

void write_result(const comparison *c, const char *file_name) {
    char *dir = sys_path(OUTPUT_DIR);
    char *path = xmalloc(strlen(dir) + strlen(file_name) + 1);
    strcpy(path, dir);
    strcat(path, file_name);
    free(dir);
    FILE *out = fopen(path, "w");
    free(path);
    if (!out) {
        /* The message names this fixed text whatever file failed. */
        printf("%s 文件打开失败!!!\n", "指定版本KABI对比.txt");
        exit(255);
    }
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
    fclose(out);
}

void print_list_heading(int i, const char *arch) {
    static const char *const texts[] = {
        "(1) 在%s架构下 4.19-90-52.x 版本KABI检测结果: \n",
        "(2) 在%s架构下 4.19.90-89.x 版本KABI检测结果: \n",
        "(3) 在%s架构下 6.6.0-14.x 版本KABI检测结果: \n",
    };
    if (strcmp(arch, "x86_64") == 0 || strcmp(arch, "aarch64") == 0 ||
        strcmp(arch, "loongarch64") == 0) {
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
