// Every distinct frame a window shows, from the moment it maps: the screen
// under the first top-level window of the given width to map is read back
// as fast as the X server answers (MIT-SHM where the server has it), and
// each frame that differs from the one before is written to OUT_DIR as
// <index>-<milliseconds since the map>.ppm. Prints "ready" once it watches
// for the map, so that the program can be started after it; ends on SIGTERM
// or SIGINT, then prints the number of reads and of frames written.
//
//   frame_burst OUT_DIR WIDTH
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop = 0;
static void on_signal(int signal) {
  (void)signal;
  stop = 1;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int ignore_errors(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

static int write_ppm(const char* path, XImage* image, int width, int height) {
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  fprintf(f, "P6\n%d %d\n255\n", width, height);
  unsigned char* row = malloc((size_t)width * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      row[x * 3] = (p >> 16) & 0xff;
      row[x * 3 + 1] = (p >> 8) & 0xff;
      row[x * 3 + 2] = p & 0xff;
    }
    fwrite(row, 1, (size_t)width * 3, f);
  }
  free(row);
  return fclose(f) == 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: frame_burst OUT_DIR WIDTH\n");
    return 2;
  }
  const char* out = argv[1];
  const int want_width = atoi(argv[2]);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);

  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "frame_burst: no X display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);

  // The map.
  Window window = 0;
  int width = 0, height = 0, wx = 0, wy = 0;
  double mapped = 0;
  while (!stop && !window) {
    struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    if (!XPending(display) && poll(&fd, 1, 50) <= 0) continue;
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, event.xmap.window, &attributes) ||
        attributes.width != want_width)
      continue;
    mapped = now_ms();
    window = event.xmap.window;
    width = attributes.width;
    height = attributes.height;
    Window ignored;
    XTranslateCoordinates(display, window, root, 0, 0, &wx, &wy, &ignored);
  }
  if (!window) return 1;

  // What the screen shows there, read into shared memory when it can be.
  const int screen = DefaultScreen(display);
  XShmSegmentInfo shm = {0};
  XImage* image = NULL;
  if (XShmQueryExtension(display)) {
    image = XShmCreateImage(display, DefaultVisual(display, screen),
                            DefaultDepth(display, screen), ZPixmap, NULL, &shm, width, height);
    if (image) {
      shm.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * image->height,
                         IPC_CREAT | 0600);
      shm.shmaddr = image->data = shmat(shm.shmid, NULL, 0);
      shm.readOnly = False;
      if (shm.shmid < 0 || !XShmAttach(display, &shm)) {
        XDestroyImage(image);
        image = NULL;
      }
      XSync(display, False);
      if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, NULL);  // gone once both detach
    }
  }
  char* previous = NULL;
  long reads = 0, written = 0;
  while (!stop) {
    XImage* frame = image;
    if (image) {
      if (!XShmGetImage(display, root, image, wx, wy, AllPlanes)) frame = NULL;
    } else {
      frame = XGetImage(display, root, wx, wy, width, height, AllPlanes, ZPixmap);
    }
    if (frame) {
      ++reads;
      const size_t bytes = (size_t)frame->bytes_per_line * frame->height;
      if (!previous || memcmp(previous, frame->data, bytes) != 0) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%05ld-%.0f.ppm", out, written, now_ms() - mapped);
        if (write_ppm(path, frame, width, height)) ++written;
        free(previous);
        previous = malloc(bytes);
        memcpy(previous, frame->data, bytes);
      }
      if (frame != image) XDestroyImage(frame);
    }
    usleep(1000);  // leave the server room to draw what it is asked to
  }
  printf("%ld reads, %ld frames\n", reads, written);
  if (image) {
    XShmDetach(display, &shm);
    XDestroyImage(image);
    shmdt(shm.shmaddr);
  }
  XCloseDisplay(display);
  return 0;
}
