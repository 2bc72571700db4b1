/* The register from C: open a handle, run commands, read answer lines. Strings are UTF-8; the
 * library converts to and from the register's code page. No global state, no printing, no exit.
 *
 * Thread safety: threads that share one handle take turns (a mirto_execute waits for the one
 * under way on that handle), and mirto_last_message gives each thread the message of its own last
 * call. Two handles (or processes) on one device are serialised by the device lock, as two `mirto`
 * processes are. mirto_cancel may be called from any thread (or a signal handler) while another
 * thread is inside mirto_execute on the same handle: it ends the exchange under way.
 *
 * Link with `pkg-config --cflags --libs mirto`, or in CMake find_package(mirto) and the target
 * mirto::mirto. */
#ifndef MIRTO_MIRTO_H
#define MIRTO_MIRTO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Holds every answer line, its NUL included. */
#define MIRTO_ANSWER_MAX 1024

/* Results of mirto_execute: the exchange's, as in out.dat. */
#define MIRTO_OK       0  /* the register answered; the answer line is written */
#define MIRTO_FAILED   1  /* the register or the line failed (mirto_last_message says why) */
#define MIRTO_NO_PORT  3  /* the port is not present, not a terminal, or busy */
#define MIRTO_BAD_SPEED 4 /* the handle's speed code is out of range (after a 0x14) */

/* Negative results: nothing was sent. */
#define MIRTO_EINVAL   (-1)  /* a NULL pointer or an argument out of range */
#define MIRTO_ESPEED   (-2)  /* speed code outside 0..6 */
#define MIRTO_ECODE    (-3)  /* command code outside 0..255 */
#define MIRTO_ELINE    (-4)  /* parameter line too long (over 4096 bytes, or over 255 characters) or not UTF-8 */
#define MIRTO_ECHARSET (-5)  /* a character the register's code page cannot hold */
#define MIRTO_ESPACE   (-6)  /* answer buffer smaller than MIRTO_ANSWER_MAX */
#define MIRTO_ENOMEM   (-7)
#define MIRTO_EINPUT   (-8)  /* the strict input rules refuse the line (mirto_last_message says why) */
#define MIRTO_ELOG     (-9)  /* the exchange log cannot be opened for appending */

/* Options for mirto_set_option and mirto_get_option. */
#define MIRTO_OPT_TIMEOUT_TICKS 1  /* 0..255, default 3 */
#define MIRTO_OPT_STRICT        2  /* 0 the batch run's rules (default), 1 the strict input rules */
#define MIRTO_OPT_SPEED_CODE    3  /* 0..6; a successful 0x14 changes it */
#define MIRTO_OPT_LOCK_WAIT_MS  4  /* how long an exchange waits for another driver, default 60000 */

typedef struct mirto_device mirto_device;

/* `path`: any serial device path. Checks the arguments only; every exchange opens and closes the
 * line. On success *out is the handle (free it with mirto_close), else NULL. */
int mirto_open(const char *path, int speed_code, mirto_device **out);

/* Runs one command as the batch run runs one line of in.dat: `line` is the parameter line
 * (fields separated by ",", "/" escapes the next character), UTF-8. 0x1E and 0x1F are preceded
 * by their 0x2E query; a successful 0x14 changes the handle's speed code and time-out.
 * Returns 0, 1, 3 or 4; on 0 `answer` holds the answer line (the text after "0," in out.dat),
 * UTF-8 and NUL-terminated. A negative result means the command was not sent (under the strict
 * rules 0x1E's value is checked against the size that its 0x2E query reports, so that query has
 * gone out); `answer` is then the empty string when answer_size allows one byte. */
int mirto_execute(mirto_device *dev, int command_code, const char *line, char *answer, size_t answer_size);

/* Ends a running mirto_execute on this handle promptly (result 1, MIRTO_NOT_SENT) while the
 * register cannot have taken the request, also in the wait for the device lock. Once it may have
 * taken it, the exchange finishes within its own time-outs (the answer is received and
 * acknowledged) and mirto_execute returns that exchange's result. */
void mirto_cancel(mirto_device *dev);

/* What the register may have done with the last mirto_execute's command. */
#define MIRTO_NOT_SENT          0  /* never taken by the register (also every negative result) */
#define MIRTO_ANSWERED          1  /* result 0: the answer line is the register's answer to it */
#define MIRTO_MAY_HAVE_EXECUTED 2  /* result 1, but the register took the request (or may have):
                                      find out on the register before running it again */
int mirto_last_outcome(const mirto_device *dev);

/* After a result 0: why the closing handshake did not end as it should (the answer stands), in
 * UTF-8; "" when it did, and after any other result. Valid until the next call on the handle. */
const char *mirto_last_warning(const mirto_device *dev);

int mirto_set_option(mirto_device *dev, int option, long value);
int mirto_get_option(const mirto_device *dev, int option, long *value);
/* The exchange log, in the format of downlev.log; NULL or "" switches it off. */
int mirto_set_log(mirto_device *dev, const char *path);

/* Why the last mirto_execute on this handle failed or was refused (UTF-8), "" after a success.
 * Valid until the next call on the handle. */
const char *mirto_last_message(const mirto_device *dev);

/* A short English text for any result of these functions. */
const char *mirto_strerror(int code);
const char *mirto_version(void);
void mirto_close(mirto_device *dev);

#ifdef __cplusplus
}
#endif

#endif
