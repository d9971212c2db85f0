/* A stand-in for libvidadizuruvu.so.0 driven by files beside the origin object: OLD.answer holds
   the answer text ("NULL" for no answer; a missing file answers "nothing changed"), OLD.delay a
   time in milliseconds to wait first. Without OLD.answer, the file $STUB_SODIFF_ANSWER (when set)
   answers every call. Every call is appended to $STUB_SODIFF_LOG. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char* slurp(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 4096, len = 0;
    char* buf = malloc(cap);
    size_t n;
    while ((n = fread(buf + len, 1, cap - len - 1, f)) > 0) {
        len += n;
        if (cap - len < 2) buf = realloc(buf, cap *= 2);
    }
    fclose(f);
    buf[len] = 0;
    return buf;
}

char* sodiff(const char* old_so, const char* old_root, const char* new_so, const char* new_root) {
    const char* log = getenv("STUB_SODIFF_LOG");
    if (log) {
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd >= 0) {
            dprintf(fd, "%s|%s|%s|%s\n", old_so, old_root, new_so, new_root);
            close(fd);
        }
    }
    char path[4096];
    snprintf(path, sizeof path, "%s.delay", old_so);
    char* delay = slurp(path);
    if (delay) {
        usleep((useconds_t)atoi(delay) * 1000);
        free(delay);
    }
    snprintf(path, sizeof path, "%s.answer", old_so);
    char* answer = slurp(path);
    if (!answer && getenv("STUB_SODIFF_ANSWER")) answer = slurp(getenv("STUB_SODIFF_ANSWER"));
    if (!answer) return strdup("{\"retcode\": 0, \"retmsg\": \"\", \"rettotal\": [0, 0, 0, 0, 0, 0], \"retdata\": []}");
    if (strncmp(answer, "NULL", 4) == 0) {
        free(answer);
        return NULL;
    }
    return answer;
}

void sodiff_free(char* answer) { free(answer); }
