/*
 * Allocation helpers that exit with status 255 instead of returning NULL, and the placing of fixed
 * paths below an optional root folder.
 */
#include "sysroot.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void *xmalloc(unsigned long size) {
    /* malloc(0) may return NULL, which would look like exhausted memory, so an empty request asks
       for one byte. */
    void *p = malloc(size ? size : 1);
    if (!p) {
        fputs("out of memory\n", stderr);
        exit(255);
    }
    return p;
}

char *xstrdup(const char *s) {
    size_t n = strlen(s) + 1;
    char *p = xmalloc(n);
    memcpy(p, s, n);
    return p;
}

char *sys_path(const char *fixed) {
    const char *root = getenv("TARNIXER_SYSROOT");
    if (!root || !*root || strcmp(root, "/") == 0) return xstrdup(fixed);
    size_t r = strlen(root), f = strlen(fixed);
    char *p = xmalloc(r + f + 1);
    memcpy(p, root, r);
    /* Nothing is put between the two parts: "/t" and "/tmp/" give "/t/tmp/". The f + 1 copies the
       terminator too. */
    memcpy(p + r, fixed, f + 1);
    return p;
}
