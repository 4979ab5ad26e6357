// pellmora-headless: the launcher's native code on the headless shell, for
// tests. It plays the page through JSON lines on standard input and reports on
// standard output; its options stand in for what the launcher takes from its
// install location and build.
#include <cstdio>
#include <cstring>
#include <string>

#include "downloader/download_task.hpp"
#include "lib/run.hpp"
#include "manifest/endpoints.hpp"
#include "platform/http/http.hpp"
#include "platform/os/os.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: pellmora-headless [--base-dir DIR] [--manifest-url URL] [--probe-url URL]\n"
               "                         [--ca-file FILE] [--refresh-seconds N] [--stall-seconds N]\n"
               "                         [--time-scale F] [--proxy-lookup-delay SECONDS]\n"
               "                         [--install-fault STEP=ACTION]\n"
               "                         [--http-fault out-of-memory]\n");
}

}  // namespace

// Every option takes exactly one value, read as the next argument.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // An option in last place has no value: the usage text and status 2.
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (option == "--base-dir") {
      pellmora::os::override_base_dir(value);
    } else if (option == "--manifest-url") {
      pellmora::override_manifest_url(value);
    } else if (option == "--probe-url") {
      pellmora::override_probe_url(value);
    } else if (option == "--ca-file") {
      pellmora::http::override_ca_file(value);
    } else if (option == "--stall-seconds") {
      // Seconds as a decimal, truncated to whole milliseconds: "1.5" gives 1500 ms and "0.0004"
      // gives 0. Text that std::stod cannot read throws, and the exception leaves main uncaught.
      pellmora::http::override_stall_limit(
          std::chrono::milliseconds(static_cast<long>(std::stod(value) * 1000)));
    } else if (option == "--time-scale") {
      pellmora::http::override_time_scale(std::stod(value));
    } else if (option == "--proxy-lookup-delay") {
      pellmora::http::override_proxy_lookup_delay(
          std::chrono::milliseconds(static_cast<long>(std::stod(value) * 1000)));
    } else if (option == "--http-fault" && value == "out-of-memory") {
      pellmora::http::override_out_of_memory_at_start();
    } else if (option == "--install-fault") {
      // Without "=", substr(0, npos) keeps the whole value as the step, and the action is "fail":
      // "extract" gives ("extract", "fail").
      const auto eq = value.find('=');
      pellmora::inject_install_fault(value.substr(0, eq),
                                     eq == std::string::npos ? "fail" : value.substr(eq + 1));
    } else if (option == "--refresh-seconds") {
      pellmora::override_manifest_refresh_period(
          std::chrono::milliseconds(static_cast<long>(std::stod(value) * 1000)));
    } else {
      usage();
      return 2;
    }
  }
  // This calls run and not run_launcher, so no folder is claimed and any number of these may run
  // at once. run never returns, so main needs no return.
  pellmora::run();
}
