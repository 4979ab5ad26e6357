#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace pellmora::http {

namespace {

std::mutex ca_mutex;
std::optional<std::string> ca_file;

std::optional<std::chrono::seconds> stall_override;

std::optional<std::string> current_ca_file() {
  std::lock_guard lock(ca_mutex);
  return ca_file;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The address as it is shown in error texts: parsed and written back, so that
// "https://host" reads "https://host/".
std::expected<std::string, std::string> normalized(std::string_view url) {
  CURLU* handle = curl_url();
  const std::string text(url);
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    std::string cause = curl_url_strerror(rc);
    curl_url_cleanup(handle);
    return std::unexpected("builder error: " + cause);
  }
  char* scheme = nullptr;
  char* full = nullptr;
  curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(handle, CURLUPART_URL, &full, 0);
  std::string result = full ? full : text;
  const std::string scheme_text = scheme ? scheme : "";
  curl_free(scheme);
  curl_free(full);
  curl_url_cleanup(handle);
  if (scheme_text != "http" && scheme_text != "https")
    return std::unexpected("builder error for url (" + result + "): URL scheme is not allowed");
  return result;
}

struct Transfer {
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  long status = 0;
  bool location = false;
  std::optional<std::uint64_t> content_length;
  bool head_done = false;
  bool stopped_after_head = false;
  std::optional<std::string> body_error;
  // libcurl hands the body over in pieces of at most 16 KiB; they are passed
  // on in pieces of up to kChunkSize, so a big download costs a fraction of
  // the writes and progress events.
  std::string pending;
};

constexpr std::size_t kChunkSize = 128 * 1024;

bool flush(Transfer* t) {
  if (t->pending.empty() || !t->on_chunk || !*t->on_chunk) {
    t->pending.clear();
    return true;
  }
  auto written = (*t->on_chunk)(t->pending);
  t->pending.clear();
  if (!written) {
    t->body_error = written.error();
    return false;
  }
  return true;
}

bool starts_with_ci(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (starts_with_ci(line, "http/")) {
    // A new response begins (after a redirect or an interim answer).
    const auto space = line.find(' ');
    t->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    t->location = false;
    t->content_length.reset();
    return n;
  }
  if (starts_with_ci(line, "location:")) t->location = true;
  if (starts_with_ci(line, "content-length:")) {
    std::string value(line.substr(15));
    char* end = nullptr;
    const unsigned long long v = std::strtoull(value.c_str(), &end, 10);
    if (end != value.c_str()) t->content_length = v;
  }
  if (line.empty()) {
    const bool interim = t->status >= 100 && t->status < 200;
    const bool redirect = t->location && (t->status == 301 || t->status == 302 ||
                                          t->status == 303 || t->status == 307 || t->status == 308);
    if (!interim && !redirect && !t->head_done) {
      t->head_done = true;
      if (t->on_head && !(*t->on_head)(Head{t->status, t->content_length})) {
        t->stopped_after_head = true;
        return 0;  // ends the transfer here
      }
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->pending.append(data, n);
  if (t->pending.size() >= kChunkSize && !flush(t)) return CURL_WRITEFUNC_ERROR;
  return n;
}

}  // namespace

void override_stall_limit(std::chrono::seconds stall) {
  std::lock_guard lock(ca_mutex);
  stall_override = stall;
}

void override_ca_file(std::string path) {
  std::lock_guard lock(ca_mutex);
  ca_file = std::move(path);
}

std::expected<Head, std::string> get(std::string_view url, const HeadHandler& on_head,
                                     const ChunkHandler& on_chunk, Limits limits) {
  global_init();
  auto address = normalized(url);
  if (!address) return std::unexpected(address.error());

  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("builder error for url (" + *address + "): no HTTP client");
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;
  const std::string url_text(url);
  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Fewer, larger receive calls than libcurl's 16 KiB default.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  {
    std::lock_guard lock(ca_mutex);
    if (stall_override && *stall_override < limits.stall) limits.stall = *stall_override;
  }
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  const auto extra_ca = current_ca_file();
  if (extra_ca) curl_easy_setopt(curl, CURLOPT_CAINFO, extra_ca->c_str());

  transfer.pending.reserve(kChunkSize + CURL_MAX_WRITE_SIZE);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // The last piece of a body that ended well.
  if (rc == CURLE_OK && !flush(&transfer))
    return std::unexpected("request or response body error: " + *transfer.body_error);

  if (transfer.stopped_after_head) return Head{transfer.status, transfer.content_length};
  if (rc == CURLE_OK) return Head{transfer.status, transfer.content_length};
  if (transfer.body_error) return std::unexpected("request or response body error: " + *transfer.body_error);
  const std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
  if (rc == CURLE_TOO_MANY_REDIRECTS)
    return std::unexpected("error following redirect for url (" + *address + "): too many redirects");
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && transfer.status >= 300 && transfer.status < 400)
    return std::unexpected("error following redirect for url (" + *address + "): " + cause);
  if (!transfer.head_done)
    return std::unexpected("error sending request for url (" + *address + "): " + cause);
  return std::unexpected("request or response body error: " + cause);
}

std::expected<Body, std::string> get_body(std::string_view url, Limits limits) {
  Body body;
  auto head = get(
      url, [](const Head&) { return true; },
      [&](std::string_view chunk) -> std::expected<void, std::string> {
        body.bytes.append(chunk);
        return {};
      },
      limits);
  if (!head) return std::unexpected(head.error());
  body.head = *head;
  return body;
}

}  // namespace pellmora::http
