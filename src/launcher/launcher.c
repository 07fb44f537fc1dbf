// gpx_kivo_linux_<arch>: the executable Grafana starts. It runs the real
// program through the glibc loader shipped beside it, on the libraries
// shipped beside it, so that the plugin needs nothing of the host but the
// kernel: not its libc, not its loader, not /etc/ld.so.cache.
//
//   <dir>/gpx_kivo_linux_<arch>            this program, linked statically
//   <dir>/lib/linux_<arch>/<loader>        glibc's ld.so
//   <dir>/lib/linux_<arch>/kivo-grafana-datasource and its libraries
//
// Arguments and environment go through unchanged; argv[0] too (--argv0).
// It reads nothing but /proc/self/exe, and calls nothing of libc that loads
// files (no NSS, no locale, no iconv), so the static link stays self-contained.
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__x86_64__)
#define PLATFORM "linux_amd64"
#define LOADER "ld-linux-x86-64.so.2"
#elif defined(__aarch64__)
#define PLATFORM "linux_arm64"
#define LOADER "ld-linux-aarch64.so.1"
#else
#error "no glibc loader name for this platform"
#endif
#define PROGRAM "kivo-grafana-datasource"

extern char** environ;

static void fail(const char* what, const char* path) {
  fprintf(stderr, "gpx_kivo: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

// The directory of this executable, absolute: /proc/self/exe, or argv[0]
// where /proc is not mounted (Grafana starts plugins by their full path).
static void ownDirectory(const char* argv0, char* out, size_t size) {
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n > 0) {
    out[n] = '\0';
  } else {
    if (!argv0 || !strchr(argv0, '/')) {
      errno = ENOENT;
      fail("cannot find the plugin folder: no /proc/self/exe and no path in", argv0 ? argv0 : "argv[0]");
    }
    char cwd[PATH_MAX] = "";
    if (argv0[0] != '/' && !getcwd(cwd, sizeof cwd)) fail("cannot read", "the current directory");
    if (snprintf(out, size, "%s%s%s", cwd, cwd[0] ? "/" : "", argv0) >= (int)size) {
      errno = ENAMETOOLONG;
      fail("path too long:", argv0);
    }
  }
  *strrchr(out, '/') = '\0';
}

int main(int argc, char** argv) {
  static char dir[PATH_MAX], libDir[PATH_MAX], loader[PATH_MAX], program[PATH_MAX];
  ownDirectory(argc > 0 ? argv[0] : NULL, dir, sizeof dir);
  if (snprintf(libDir, sizeof libDir, "%s/lib/" PLATFORM, dir) >= (int)sizeof libDir ||
      snprintf(loader, sizeof loader, "%s/" LOADER, libDir) >= (int)sizeof loader ||
      snprintf(program, sizeof program, "%s/" PROGRAM, libDir) >= (int)sizeof program) {
    errno = ENAMETOOLONG;
    fail("path too long:", dir);
  }

  // loader --library-path DIR --inhibit-cache --argv0 ARGV0 PROGRAM ARGS... NULL
  const int fixed = 7;
  char** args = calloc((size_t)(argc > 1 ? argc - 1 : 0) + fixed + 1, sizeof *args);
  if (!args) fail("cannot start", program);
  int i = 0;
  args[i++] = loader;
  args[i++] = "--library-path";
  args[i++] = libDir;
  // The host's cache names the host's libraries, never ours.
  args[i++] = "--inhibit-cache";
  args[i++] = "--argv0";
  args[i++] = argc > 0 ? argv[0] : program;
  args[i++] = program;
  for (int a = 1; a < argc; ++a) args[i++] = argv[a];
  args[i] = NULL;
  execve(loader, args, environ);
  fail("cannot start", loader);
  return 1;
}
