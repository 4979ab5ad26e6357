// Times a program's first look under an X server: from the moment it is
// started to the moment its 1024-wide top-level window is mapped, and to the
// moment a chosen pixel of that window shows a chosen colour (its first
// pixels of its own). Prints "<mapped ms> <pixels ms>" and ends the program.
//
//   first_look_probe X Y RRGGBB TOLERANCE -- PROGRAM [ARGS...]
//
// The map is seen as the server reports it (MapNotify on the root window, no
// window manager in between); the pixel is read back from the screen every
// half millisecond, which costs the server next to nothing for one pixel.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kWidth = 1024, kTimeoutMs = 30000 };

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Windows may go before we ask about them; such errors are no fault here.
static int ignore_errors(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

static int near(unsigned long pixel, unsigned long want, int tolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int d = (int)((pixel >> shift) & 0xff) - (int)((want >> shift) & 0xff);
    if (d > tolerance || d < -tolerance) return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 7 || strcmp(argv[5], "--") != 0) {
    fprintf(stderr, "usage: first_look_probe X Y RRGGBB TOLERANCE -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const int px = atoi(argv[1]), py = atoi(argv[2]);
  const unsigned long want = strtoul(argv[3], NULL, 16);
  const int tolerance = atoi(argv[4]);

  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "first_look_probe: no X display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  const double start = now_ms();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    setpgid(0, 0);  // its own group, so its helper processes end with it
    close(ConnectionNumber(display));
    execvp(argv[6], argv + 6);
    _exit(127);
  }
  setpgid(child, child);

  double mapped = -1, pixels = -1;
  Window window = 0;
  int wx = 0, wy = 0;
  while (now_ms() - start < kTimeoutMs && pixels < 0) {
    if (!window) {
      struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
      if (!XPending(display) && poll(&fd, 1, 50) <= 0) continue;
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify) continue;
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, event.xmap.window, &attributes) ||
          attributes.width != kWidth)
        continue;
      mapped = now_ms() - start;
      window = event.xmap.window;
      Window ignored;
      XTranslateCoordinates(display, window, root, 0, 0, &wx, &wy, &ignored);
      continue;
    }
    XImage* image = XGetImage(display, root, wx + px, wy + py, 1, 1, AllPlanes, ZPixmap);
    if (image) {
      if (near(XGetPixel(image, 0, 0), want, tolerance)) pixels = now_ms() - start;
      XDestroyImage(image);
    }
    if (pixels < 0) usleep(500);
  }

  kill(-child, SIGKILL);
  while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
  }
  XCloseDisplay(display);
  if (mapped < 0 || pixels < 0) {
    fprintf(stderr, "first_look_probe: %s never %s\n", argv[6],
            mapped < 0 ? "mapped a window" : "showed the pixel");
    return 1;
  }
  printf("%.1f %.1f\n", mapped, pixels);
  return 0;
}
