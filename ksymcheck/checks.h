#ifndef KSYMCHECK_CHECKS_H
#define KSYMCHECK_CHECKS_H

#include "symlist.h"

typedef enum {
    KERNEL_DESKTOP,
    KERNEL_SERVER,
    KERNEL_NO_EARLIER, /* a line without earlier release */
    KERNEL_UNRECOGNISED
} kernel_line;

/* The versioned symbols the module uses, as the module tool dumps them. */
void dump_module_symbols(const char *module, symbol_list *set);
/* The line of the running kernel, from the first six characters of "uname -r". */
kernel_line detect_kernel_line(void);
/* Mode 3: the module against the reference lists of earlier releases; 0 on failure. */
int check_history(const char *module, const char *arch);
/* Mode 5: the source list against the destination list. */
void compare_symbol_lists(const char *source, const char *destination, const char *arch);

#endif
