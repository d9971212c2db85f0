/* The one operation of libvidadizuruvu.so.0: the ABI differences of two shared objects. */
#ifndef VIDADIZURUVU_SODIFF_H
#define VIDADIZURUVU_SODIFF_H

#ifdef __cplusplus
extern "C" {
#endif

#define VIDADIZURUVU_API __attribute__((visibility("default")))

/* Compares `old_so` with `new_so`, each read with its own debug-information root ("" = none).
   Returns the result record as compact JSON text, to be released with sodiff_free; NULL only
   when no answer can be made (a null argument, no memory). */
VIDADIZURUVU_API char* sodiff(const char* old_so, const char* old_debug_root, const char* new_so,
                              const char* new_debug_root);

VIDADIZURUVU_API void sodiff_free(char* answer);

/* Optional, for a program that kills its children when it is interrupted: every worker process
   the library starts from now on is passed to `track` (pid, 1: it leads its own process group,
   to be killed with it) and, once it has ended and before it is reaped, to `untrack`. */
VIDADIZURUVU_API void sodiff_track_children(void (*track)(int pid, int own_group), void (*untrack)(int pid));

#ifdef __cplusplus
}
#endif

#endif
