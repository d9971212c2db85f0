#ifndef TARNIXER_TOOL_NEVRA_SPLIT_H
#define TARNIXER_TOOL_NEVRA_SPLIT_H
/* hawkey's split_nevra: 0 and malloc'd name, version and release; non-zero when it does not parse. */
#ifdef __cplusplus
extern "C" {
#endif
int tarnixer_split_nevra(const char *text, char **name, char **version, char **release);
#ifdef __cplusplus
}
#endif
#endif
