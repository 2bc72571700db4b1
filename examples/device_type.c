/* Asks the register for its device type (0xFC) and its status (0x11, password 30).
 *   cc device_type.c $(pkg-config --cflags --libs mirto) -o device_type
 *   ./device_type /dev/ttyUSB0 1 */
#include <stdio.h>
#include <stdlib.h>

#include <mirto/mirto.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DEVICE SPEED-CODE\n", argv[0]);
    return 2;
  }
  mirto_device *dev = NULL;
  int rc = mirto_open(argv[1], atoi(argv[2]), &dev);
  if (rc != 0) {
    fprintf(stderr, "%s: %s\n", argv[1], mirto_strerror(rc));
    return 3;
  }
  static const struct { int code; const char *line; } commands[] = {{0xFC, ""}, {0x11, "30"}};
  int status = 0;
  for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
    char answer[MIRTO_ANSWER_MAX];
    rc = mirto_execute(dev, commands[i].code, commands[i].line, answer, sizeof answer);
    if (rc == MIRTO_OK) {
      printf("%02X: %s\n", (unsigned)commands[i].code, answer);
    } else {
      fprintf(stderr, "%02X: %s (%s)\n", (unsigned)commands[i].code, mirto_strerror(rc), mirto_last_message(dev));
      status = 1;
    }
  }
  mirto_close(dev);
  return status;
}
