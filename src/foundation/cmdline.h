/* Command-line helpers shared by kytd and the tools. */
#ifndef KYT_FOUNDATION_CMDLINE_H
#define KYT_FOUNDATION_CMDLINE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "Invalid option <option>" and the hint to run "<program> --help". */
void fail_invalidoption(const char *program, const char *option);
/* Exits with status 1 after "Option <option> requires an argument." when argv[index] is the last
 * of `count` arguments. */
void checkarg(const char *option, int index, int count);
/* The terminal size of standard output; returns the query's result (0 on success). */
int stty_getwinsize(int *rows, int *columns);

#ifdef __cplusplus
}
#endif

#endif
