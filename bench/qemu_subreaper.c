// Preloaded into the server under qemu-user for bench/package_memory.sh only:
// Debian 12's qemu-user refuses PR_SET_CHILD_SUBREAPER, which the server needs
// to start. This answers it as the kernel would; under the emulator the
// host's kernel reaps what the agents leave, so nothing measured changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/prctl.h>

static int subreaper;

int prctl(int option, ...) {
  va_list ap;
  va_start(ap, option);
  unsigned long a2 = va_arg(ap, unsigned long), a3 = va_arg(ap, unsigned long),
                a4 = va_arg(ap, unsigned long), a5 = va_arg(ap, unsigned long);
  va_end(ap);
  if (option == PR_SET_CHILD_SUBREAPER) {
    subreaper = (int)a2;
    return 0;
  }
  if (option == PR_GET_CHILD_SUBREAPER) {
    *(int*)a2 = subreaper;
    return 0;
  }
  static int (*real)(int, ...);
  if (!real) real = (int (*)(int, ...))dlsym(RTLD_NEXT, "prctl");
  return real(option, a2, a3, a4, a5);
}
