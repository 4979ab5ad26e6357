// HTTP GET on libcurl, with the response head first and the body as a stream
// of chunks. Only http and https are spoken, for requests and redirects alike;
// up to 10 redirects are followed; proxies come from the environment; TLS
// verification uses the system's certificate store and stays on. Errors come
// back in the forms the launcher shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellmora::http {

struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as the server announced it
};

// Bounds we put on a request: how long connecting may take, and how long the
// transfer may go without receiving a byte before it counts as stalled.
struct Limits {
  std::chrono::seconds connect{30};
  std::chrono::seconds stall{60};
};

// Called with the final response's head; answer false to end the request
// there (the body is then not read, and the request counts as a success).
using HeadHandler = std::function<bool(const Head&)>;
// Called for every piece of the body, in order; an error ends the request
// with "request or response body error: " + that text.
using ChunkHandler = std::function<std::expected<void, std::string>(std::string_view chunk)>;

// One request on a client of its own. Errors:
//   "builder error for url (<url>): <cause>"            the address cannot be used
//   "error sending request for url (<url>): <cause>"    no response head arrived
//   "error following redirect for url (<url>): too many redirects"
//   "request or response body error: <cause>"           the body broke off
std::expected<Head, std::string> get(std::string_view url, const HeadHandler& on_head,
                                     const ChunkHandler& on_chunk, Limits limits = {});

// The whole body in memory.
struct Body {
  Head head;
  std::string bytes;
};
std::expected<Body, std::string> get_body(std::string_view url, Limits limits = {});

// Trusts the certificates in `path` as well (the test driver's local servers);
// the launcher itself never calls it.
void override_ca_file(std::string path);
// Shortens the stall limit of every request (the test driver's stalled servers).
void override_stall_limit(std::chrono::seconds stall);

}  // namespace pellmora::http
