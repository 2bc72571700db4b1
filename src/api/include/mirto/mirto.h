/* The register from C: open a handle, run commands, read answer lines. Strings are UTF-8; the
 * library converts to and from the register's code page. Thread safety: one handle per thread;
 * two handles (or processes) on one device are serialised by the device lock. No global state. */
#ifndef MIRTO_MIRTO_H
#define MIRTO_MIRTO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Holds every answer line, its NUL included. */
#define MIRTO_ANSWER_MAX 1024

/* Negative results: nothing was sent. */
#define MIRTO_EINVAL   (-1)  /* a NULL pointer or an argument out of range */
#define MIRTO_ESPEED   (-2)  /* speed code outside 0..6 */
#define MIRTO_ECODE    (-3)  /* command code outside 0..255 */
#define MIRTO_ELINE    (-4)  /* parameter line too long or not UTF-8 */
#define MIRTO_ECHARSET (-5)  /* a character the register's code page cannot hold */
#define MIRTO_ESPACE   (-6)  /* answer buffer smaller than MIRTO_ANSWER_MAX */
#define MIRTO_ENOMEM   (-7)
#define MIRTO_EINPUT   (-8)  /* the strict input rules refuse the line */

/* Options for mirto_set_option. */
#define MIRTO_OPT_TIMEOUT_TICKS 1  /* 0..255 */
#define MIRTO_OPT_STRICT        2  /* 0 the batch run's rules (default), 1 the strict input rules */

typedef struct mirto_device mirto_device;

int mirto_open(const char *path, int speed_code, mirto_device **out);
int mirto_execute(mirto_device *dev, int command_code, const char *line, char *answer, size_t answer_size);
int mirto_set_option(mirto_device *dev, int option, long value);
int mirto_set_log(mirto_device *dev, const char *path);
const char *mirto_strerror(int code);
const char *mirto_version(void);
void mirto_close(mirto_device *dev);

#ifdef __cplusplus
}
#endif

#endif
