#ifndef KSYMCHECK_SYMLIST_H
#define KSYMCHECK_SYMLIST_H

#include <stddef.h>
#include <stdio.h>

/* One exported symbol and its version; both texts are kept whole. */
typedef struct {
    char *name;
    char *crc;
} symbol_record;

/* Records in file order, with a hash index of the first record of each name. */
typedef struct {
    symbol_record *recs;
    size_t count;
    size_t *slots; /* index + 1 of the first record of a name; 0 is empty */
    size_t nslots;
} symbol_list;

typedef enum { VERDICT_COMPATIBLE, VERDICT_INCOMPATIBLE, VERDICT_UNCONTROLLED } verdict;

/* Reads a symbol list file; ends the program (status 255) when it cannot be opened. */
size_t load_symbol_list(const char *path, symbol_list *list);
/* Reads records from an open stream; the list grows with it, whatever its length. */
void read_symbol_records(FILE *in, symbol_list *list);
void free_symbol_list(symbol_list *list);

/* The verdict of `rec` against `list`: the first record with an equal name decides. */
verdict find_symbol(const symbol_record *rec, symbol_list *list);

/* Names sorted by verdict, in the order of the compared set; the total is its size. */
typedef struct {
    size_t total;
    const char **incompatible;
    size_t k;
    const char **uncontrolled;
    size_t n;
} comparison;

void compare_records(const symbol_list *set, symbol_list *against, comparison *out);
void free_comparison(comparison *c);

#endif
