// HTTP GET on libcurl, with the response head first and the body as a stream
// of chunks. Every request of the process runs on one event-driven curl multi
// handle, so a request that waits holds no thread. Only http and https are
// spoken, for requests and redirects alike; up to 10 redirects are followed;
// proxies come from the environment, else from the desktop's proxy setting
// (looked up without holding a thread);
// TLS verification uses the system's certificate store and stays on. Errors
// come back in the forms the launcher shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.hpp"

namespace pellmora::http {

struct Head {
  long status = 0;
  // As the server announced it; none where it announced none, or where a
  // Transfer-Encoding makes a Content-Length meaningless.
  std::optional<std::uint64_t> content_length;
};

// Bounds we put on a request: how long connecting may take, how long the
// transfer may go without receiving a byte before it counts as stalled, and
// optionally how long the whole request may take, redirects included.
struct Limits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds stall{60'000};
  std::optional<std::chrono::milliseconds> deadline;
};

struct Request {
  std::string url;
  Limits limits;
  // A redirect from an https address to a plain http one fails: for answers
  // that nothing else authenticates.
  bool refuse_downgrade = false;
};

// Called with the final response's head; answer false to end the request
// there (the body is then not read, and the request counts as a success).
using HeadHandler = std::function<bool(const Head&)>;
// Called with the body as it arrives, in order; an error ends the request
// with "request or response body error: " + that text. Handlers run on the
// network thread, one at a time, while no other transfer makes progress, so
// they should be brief (a file write is fine).
using ChunkHandler = std::function<std::expected<void, std::string>(std::string_view chunk)>;

// One request, on a connection of its own. Errors:
//   "builder error for url (<url>): <cause>"            the address cannot be used
//   "error sending request for url (<url>): <cause>"    no response head arrived
//   "error following redirect for url (<url>): <cause>" too many, or to a refused address
//   "request or response body error: <cause>"           the body broke off
// Whatever part of the body arrived has reached `on_chunk` before a failure
// is reported.
runtime::Task<std::expected<Head, std::string>> get(Request request, HeadHandler on_head,
                                                    ChunkHandler on_chunk);

// The whole body in memory, at most `max_bytes` of it; a longer body fails
// as a body error.
struct Body {
  Head head;
  std::string bytes;
};
runtime::Task<std::expected<Body, std::string>> get_body(Request request, std::size_t max_bytes);

// Trusts the certificates in `path` as well (the test driver's local servers);
// the launcher itself never calls it.
void override_ca_file(std::string path);
// Shortens the stall limit of every request (the test driver's stalled servers).
void override_stall_limit(std::chrono::milliseconds stall);
// Multiplies every limit by `factor` (the test driver's checks of the limits).
void override_time_scale(double factor);
// Holds every answer of the desktop's proxy lookup back by `delay` (the test
// driver's stand-in for a slow PAC script).
void override_proxy_lookup_delay(std::chrono::milliseconds delay);
// Makes the network loop run out of memory as it takes up each request (the
// test driver's check that a request dropped on such a path still gets its
// one answer).
void override_out_of_memory_at_start();

}  // namespace pellmora::http
