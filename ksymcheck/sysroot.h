#ifndef KSYMCHECK_SYSROOT_H
#define KSYMCHECK_SYSROOT_H

/* A fixed system path ("/tmp/", "/usr/share/ksymcheck/...") as this process must use it: below
 * the root named by TARNIXER_SYSROOT when one is set, so tests can run against a temporary tree.
 * Returns a new string; ends the program when memory runs out. */
char *sys_path(const char *fixed);

/* malloc/strdup that end the program when memory runs out. */
void *xmalloc(unsigned long size);
char *xstrdup(const char *s);

#endif
