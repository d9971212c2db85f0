/* Reads symbol lists and judges the records of one against another. read_symbol_records() cuts
   lines into a version and a name and appends copies to the list; compare_records() then asks
   find_symbol() about each record of the set and sorts the names by verdict. The first lookup
   builds a hash index over the reference list, so that list must be fully read before it. Running
   out of memory ends the program with status 255. */
#define _POSIX_C_SOURCE 200809L
#include "symlist.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "sysroot.h"

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

/* The next whitespace-separated field of `*p`, cut out in place; NULL when there is none. */
static char *next_field(char **p) {
    char *s = *p;
    while (*s && is_blank(*s)) s++;
    if (!*s) return NULL;
    char *start = s;
    while (*s && !is_blank(*s)) s++;
    /* At the end of the text `s` stays on the terminator, so the next call finds no field instead
       of reading past it. */
    if (*s) *s++ = '\0';
    *p = s;
    return start;
}

/* The list must come zeroed: `alloc` starts at 0 and the array grows when the count equals it, to
   1024, 2048, 4096 and so on. Fields after the second are ignored, and a line with a single field
   ends the reading with the earlier records kept. */
void read_symbol_records(FILE *in, symbol_list *list) {
    char *line = NULL;
    size_t cap = 0;
    size_t alloc = 0;
    while (getline(&line, &cap, in) >= 0) {
        char *p = line;
        char *crc = next_field(&p);
        if (!crc) continue; /* a blank line holds no record */
        char *name = next_field(&p);
        if (!name) break;
        if (list->count == alloc) {
            symbol_record *grown = NULL;
            /* When doubling the byte size would overflow, `grown` stays NULL and takes the
               out-of-memory exit below. */
            if (alloc <= SIZE_MAX / 2 / sizeof *grown) {
                alloc = alloc ? alloc * 2 : 1024;
                grown = realloc(list->recs, alloc * sizeof *grown);
            }
            if (!grown) {
                fputs("out of memory\n", stderr);
                exit(255);
            }
            list->recs = grown;
        }
        list->recs[list->count].crc = xstrdup(crc);
        list->recs[list->count].name = xstrdup(name);
        list->count++;
    }
    free(line);
}

size_t load_symbol_list(const char *path, symbol_list *list) {
    /* Old pointers are dropped unfreed, so a used list must go through free_symbol_list() first. */
    memset(list, 0, sizeof *list);
    FILE *in = fopen(path, "r");
    if (!in) {
        fprintf(stderr, "Can't open the %s\n", path);
        exit(255);
    }
    read_symbol_records(in, list);
    fclose(in);
    return list->count;
}

void free_symbol_list(symbol_list *list) {
    for (size_t i = 0; i < list->count; i++) {
        free(list->recs[i].name);
        free(list->recs[i].crc);
    }
    free(list->recs);
    free(list->slots);
    memset(list, 0, sizeof *list);
}

static uint64_t hash_name(const char *s) {
    uint64_t h = 1469598103934665603ULL; /* FNV-1a */
    for (; *s; s++) {
        h ^= (unsigned char)*s;
        h *= 1099511628211ULL;
    }
    return h;
}

static void build_index(symbol_list *list) {
    /* At most half the slots are filled, so a probe is sure to meet an empty one and end. 100
       records give 256 slots, since 128 is below 200; a power of two lets the mask n - 1 replace a
       modulo. */
    size_t n = 64;
    while (n < list->count * 2) n *= 2;
    list->slots = calloc(n, sizeof *list->slots);
    if (!list->slots) {
        fputs("out of memory\n", stderr);
        exit(255);
    }
    list->nslots = n;
    for (size_t i = 0; i < list->count; i++) {
        size_t s = hash_name(list->recs[i].name) & (n - 1);
        for (;;) {
            size_t at = list->slots[s];
            if (!at) {
                list->slots[s] = i + 1;
                break;
            }
            if (strcmp(list->recs[at - 1].name, list->recs[i].name) == 0) break; /* keep the first */
            s = (s + 1) & (n - 1);
        }
    }
}

verdict find_symbol(const symbol_record *rec, symbol_list *list) {
    if (list->count == 0) return VERDICT_UNCONTROLLED;
    if (!list->slots) build_index(list);
    size_t s = hash_name(rec->name) & (list->nslots - 1);
    for (;;) {
        size_t at = list->slots[s];
        if (!at) return VERDICT_UNCONTROLLED;
        const symbol_record *hit = &list->recs[at - 1];
        if (strcmp(hit->name, rec->name) == 0)
            return strcmp(hit->crc, rec->crc) == 0 ? VERDICT_COMPATIBLE : VERDICT_INCOMPATIBLE;
        s = (s + 1) & (list->nslots - 1);
    }
}

/* Each array has room for the whole set, as all names may share one verdict. The names still
   belong to `set`, which must outlive `out`. */
void compare_records(const symbol_list *set, symbol_list *against, comparison *out) {
    memset(out, 0, sizeof *out);
    out->total = set->count;
    out->incompatible = xmalloc(set->count * sizeof *out->incompatible);
    out->uncontrolled = xmalloc(set->count * sizeof *out->uncontrolled);
    for (size_t i = 0; i < set->count; i++) {
        switch (find_symbol(&set->recs[i], against)) {
            case VERDICT_INCOMPATIBLE: out->incompatible[out->k++] = set->recs[i].name; break;
            case VERDICT_UNCONTROLLED: out->uncontrolled[out->n++] = set->recs[i].name; break;
            case VERDICT_COMPATIBLE: break;
        }
    }
}

void free_comparison(comparison *c) {
    free(c->incompatible);
    free(c->uncontrolled);
    memset(c, 0, sizeof *c);
}
