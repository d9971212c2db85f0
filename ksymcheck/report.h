#ifndef KSYMCHECK_REPORT_H
#define KSYMCHECK_REPORT_H

#include "symlist.h"

#define SEPARATOR_LINE "*-----------------------------------------------------------*"
#define OUTPUT_DIR "/usr/share/orvane-tarnixer/output/"

/* Writes one result file into the output directory, whole under a new name beside it and then
 * renamed over it; ends the program (status 255) when it cannot be made or written. The main
 * program's kABI result parser reads it back. */
void write_result(const comparison *c, const char *file_name);

/* The console heading printed before the result of reference list `i` in mode 3. */
void print_list_heading(int i, const char *arch);

#endif
