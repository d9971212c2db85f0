/* libdnf's headers pull libsolv's, which use `requires` as a name: C++20 cannot include them,
 * so the one call into the NEVRA parser lives in C. */
#include "tool/rpm/nevra_split.h"

#include <libdnf/hy-util.h>
#include <stdlib.h>
#include <string.h>

int tarnixer_split_nevra(const char *text, char **name, char **version, char **release) {
    char *n = NULL, *v = NULL, *r = NULL, *a = NULL;
    int epoch = 0;
    int rc = hy_split_nevra(text, &n, &epoch, &v, &r, &a);
    if (rc == 0) {
        *name = strdup(n ? n : "");
        *version = strdup(v ? v : "");
        *release = strdup(r ? r : "");
    }
    g_free(n);
    g_free(v);
    g_free(r);
    g_free(a);
    return rc;
}
