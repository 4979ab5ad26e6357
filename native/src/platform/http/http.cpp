#include "platform/http/http.hpp"

#include <curl/curl.h>
#include <gio/gio.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pellmora::http {

namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<Head, std::string>;

// ---------------------------------------------------------------------------
// What the test driver may change.

struct Overrides {
  std::mutex mutex;
  std::optional<std::string> ca_file;
  std::optional<std::chrono::milliseconds> stall;
  double time_scale = 1.0;
  std::chrono::milliseconds proxy_lookup_delay{0};
  bool out_of_memory_at_start = false;
};

Overrides& overrides() {
  static Overrides* o = new Overrides();
  return *o;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds value, double factor) {
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(value.count()) * factor));
}

Limits effective(Limits limits) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  limits.connect = scaled(limits.connect, o.time_scale);
  limits.stall = scaled(limits.stall, o.time_scale);
  if (limits.deadline) limits.deadline = scaled(*limits.deadline, o.time_scale);
  if (o.stall && *o.stall < limits.stall) limits.stall = *o.stall;
  return limits;
}

std::optional<std::string> extra_ca_file() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  return o.ca_file;
}

std::chrono::milliseconds proxy_lookup_delay() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  return o.proxy_lookup_delay;
}

bool out_of_memory_at_start() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  return o.out_of_memory_at_start;
}

// ---------------------------------------------------------------------------
// Addresses.

struct UrlCleanup {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Url = std::unique_ptr<CURLU, UrlCleanup>;

std::string url_part(CURLU* handle, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string result(text);
  curl_free(text);
  return result;
}

// What a browser does to an address typed or linked as it stands: spaces and
// controls around it go, tabs and line breaks inside it go, and characters
// that cannot stand in a URL (space, other controls, non-ASCII bytes, quotes
// and angle brackets) are percent-encoded. An archive named "Game 1.2.zip"
// is thus fetched as "Game%201.2.zip".
std::string browser_form(std::string_view text) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`') {
      result += '%';
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0f];
    } else {
      result += c;
    }
  }
  return result;
}

bool allowed_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// The address as requests use it and error texts show it: parsed and written
// back, so that "https://host" reads "https://host/". A NUL would cut the
// address short wherever it goes as a C string, so it makes the address
// unusable instead.
std::expected<std::string, std::string> prepare_address(std::string_view url) {
  const std::string given(url);
  auto builder_error = [&](std::string_view cause) {
    return std::unexpected("builder error for url (" + given + "): " + std::string(cause));
  };
  if (url.find('\0') != std::string_view::npos)
    return builder_error("the address holds a NUL character");
  Url handle(curl_url());
  if (!handle) return builder_error("out of memory");
  const std::string form = browser_form(url);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, form.c_str(), 0); rc != CURLUE_OK)
    return builder_error(curl_url_strerror(rc));
  const std::string result = url_part(handle.get(), CURLUPART_URL);
  if (!allowed_scheme(url_part(handle.get(), CURLUPART_SCHEME)))
    return std::unexpected("builder error for url (" + result + "): URL scheme is not allowed");
  return result;
}

std::string scheme_of(const std::string& url) {
  return url.substr(0, std::min(url.find(':'), url.size()));
}

// ---------------------------------------------------------------------------
// Proxies. libcurl honours the proxy variables of the environment itself, by
// its own rules: https_proxy or HTTPS_PROXY for https, only the lower-case
// http_proxy for http, then all_proxy or ALL_PROXY, with the exceptions of
// no_proxy or NO_PROXY. Where none of them is set at all, the desktop's
// setting decides, as it does for the page's own images in the web view.
// Where one is set, the environment decides alone: GIO's resolvers read the
// same variables by other rules (libproxy takes HTTP_PROXY for https too).

bool environment_sets_proxy() {
  static constexpr const char* kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                               "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                               "no_proxy", "NO_PROXY"};
  return std::any_of(std::begin(kVariables), std::end(kVariables), [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  });
}

// What CURLOPT_PROXY gets from the resolver's answers: empty for a direct
// connection.
std::string proxy_from_answers(gchar** answers) {
  for (gchar** answer = answers; answer && *answer; ++answer) {
    std::string proxy(*answer);
    if (proxy.starts_with("direct://")) break;
    // GIO's "socks" is any SOCKS version; libcurl speaks 5 with the name
    // resolved by the proxy, as GIO would try first.
    if (proxy.starts_with("socks://")) proxy = "socks5h" + proxy.substr(5);
    const std::string scheme = scheme_of(proxy);
    if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
        scheme == "socks5" || scheme == "socks5h")
      return proxy;
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// One request, hop by hop through its redirects.

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body is handed over as it arrives: whatever a round of the network
// loop read, and no later than every kChunkSize bytes. On a fast link that
// gathers libcurl's pieces (16 KiB over TLS) into big writes and few progress
// events; on a slow one each piece goes on at once.
constexpr std::size_t kChunkSize = 128 * 1024;
constexpr int kMaxRedirects = 10;

struct Transfer {
  Request request;
  HeadHandler on_head;
  ChunkHandler on_chunk;
  std::move_only_function<void(Result)> on_done;
  std::string address;  // the first address, as error texts name it
  std::string hop_url;  // the address this hop asks for
  std::optional<std::string> proxy;
  std::optional<std::string> ca_file;
  std::optional<Clock::time_point> deadline;
  int redirects = 0;
  Easy easy;
  char error[CURL_ERROR_SIZE] = {};

  // The hop under way.
  long status = 0;
  std::optional<std::string> location;
  bool transfer_encoding = false;
  std::optional<Head> head;  // the final response's, once its head is complete
  bool stopped_after_head = false;
  bool redirecting = false;
  // Connecting is bounded by the connect limit; the stall rule counts from
  // when the connection is up (TLS and any proxy tunnel included).
  bool connected = false;
  bool stalled = false;
  std::optional<std::string> head_error;  // the answer is no HTTP response we can use
  std::optional<std::string> body_error;
  std::string pending;
  Clock::time_point last_received;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Every request ends with exactly one answer, also when it is dropped on
  // a path that could not give one (a failure to allocate, say).
  ~Transfer() {
    if (!on_done) return;
    try {
      complete(
          std::unexpected("error sending request for url (" + address + "): request abandoned"));
    } catch (...) {
    }
  }

  void complete(Result result) {
    auto done = std::move(on_done);
    on_done = nullptr;
    done(std::move(result));
  }

  void start_hop() {
    status = 0;
    location.reset();
    head.reset();
    transfer_encoding = stopped_after_head = redirecting = connected = stalled = false;
    head_error.reset();
    body_error.reset();
    pending.clear();
    error[0] = '\0';
    last_received = Clock::now();
  }

  // Passes on what has gathered; false when the consumer refused it.
  bool flush() {
    if (pending.empty()) return true;
    if (!on_chunk) {
      pending.clear();
      return true;
    }
    try {
      auto taken = on_chunk(pending);
      pending.clear();
      if (!taken) body_error = taken.error();
    } catch (const std::exception& e) {
      body_error = e.what();
    }
    return !body_error;
  }
};

bool starts_with_ci(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  return true;
}

std::string_view header_value(std::string_view line, std::size_t name_length) {
  line.remove_prefix(name_length);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// libcurl reads a 101 we did not ask for as the final answer, with whatever
// follows as its body; any other informational status but one that ends the
// head is no answer to a GET either.
std::string informational_answer(long status) {
  return "the server answered with the informational status " + std::to_string(status) +
         ", not a response";
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    t->last_received = Clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (starts_with_ci(line, "http/")) {
      // A new response begins (after an interim answer).
      const auto space = line.find(' ');
      t->status = space == std::string_view::npos
                      ? 0
                      : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      t->location.reset();
      t->transfer_encoding = false;
    } else if (starts_with_ci(line, "location:")) {
      t->location = std::string(header_value(line, 9));
    } else if (starts_with_ci(line, "transfer-encoding:")) {
      // With a transfer coding the body's length is the coding's business;
      // a Content-Length beside it announces nothing (RFC 9112, 6.3).
      t->transfer_encoding = true;
    } else if (line.empty() && !t->head) {
      if (t->status == 101) {
        t->head_error = informational_answer(t->status);
        return 0;
      }
      if (t->status >= 100 && t->status < 200) return n;  // an interim answer; the response follows
      if (is_redirect(t->status) && t->location && !t->location->empty()) {
        t->redirecting = true;
        return 0;  // this hop ends here; its body is not read
      }
      // The length as libcurl itself reads it: a value it cannot use (beyond
      // 2^63 - 1, say) announces nothing, and the body runs to the close.
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        length = -1;
      const Head& head = t->head.emplace(Head{
          t->status, t->transfer_encoding || length < 0
                         ? std::nullopt
                         : std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))});
      if (t->on_head && !t->on_head(head)) {
        t->stopped_after_head = true;
        return 0;
      }
    }
    return n;
  } catch (const std::exception& e) {
    t->body_error = e.what();
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    t->last_received = Clock::now();
    // Bytes before a final head: an informational answer that libcurl took
    // as the response. They never reach the consumer as a body.
    if (!t->head) {
      t->head_error = informational_answer(t->status);
      return CURL_WRITEFUNC_ERROR;
    }
    t->pending.append(data, n);
    if (t->pending.size() >= kChunkSize && !t->flush()) return CURL_WRITEFUNC_ERROR;
    return n;
  } catch (const std::exception& e) {
    t->body_error = e.what();
    return CURL_WRITEFUNC_ERROR;
  }
}

int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_received = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::string seconds_text(std::chrono::milliseconds value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(value.count()) / 1000.0);
  return text;
}

// ---------------------------------------------------------------------------
// The network loop: one thread and one multi handle for every transfer of
// the process. A transfer waiting for the network costs a socket in the
// multi handle's poll set, not a thread.

void start(std::unique_ptr<Transfer> transfer);

class Engine {
 public:
  static Engine& instance() {
    // Never destroyed: transfers may still run while the process exits.
    static Engine* engine = new Engine();
    return *engine;
  }

  // From any thread.
  void submit(std::unique_ptr<Transfer> transfer) {
    if (!multi_) {
      transfer->complete(std::unexpected("error sending request for url (" + transfer->address +
                                         "): the HTTP client could not be set up"));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (multi_) std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      try {
        round();
      } catch (...) {
        // A round that failed to allocate is tried again; the transfers
        // under way stay where they were, and those it was taking up are
        // answered as abandoned (see ~Transfer).
      }
    }
  }

  void round() {
    std::vector<std::unique_ptr<Transfer>> fresh;
    {
      std::lock_guard lock(mutex_);
      fresh.swap(incoming_);
    }
    for (auto& transfer : fresh) begin(std::move(transfer));

    int running = 0;
    curl_multi_perform(multi_, &running);

    // What arrived in this round goes to its consumer now: the connection
    // has nothing more to read for the moment.
    std::vector<CURL*> refused;
    for (auto& [easy, transfer] : active_)
      if (!transfer->flush()) refused.push_back(easy);
    for (CURL* easy : refused) finish(easy, CURLE_WRITE_ERROR);

    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }

    // Our stall rule, kept here rather than by libcurl's low-speed limit so
    // that it works to the millisecond: nothing handed over by libcurl (a
    // header line or body bytes) for the request's stall limit.
    const Clock::time_point now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    std::vector<CURL*> stalled;
    for (auto& [easy, transfer] : active_) {
      if (!transfer->connected) continue;
      const auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->last_received);
      const auto limit = transfer->request.limits.stall;
      if (idle >= limit) {
        transfer->stalled = true;
        stalled.push_back(easy);
      } else {
        wait = std::min(wait, limit - idle);
      }
    }
    for (CURL* easy : stalled) finish(easy, CURLE_OPERATION_TIMEDOUT);
    if (!stalled.empty()) wait = std::chrono::milliseconds(0);

    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)),
                    nullptr);
  }

  void begin(std::unique_ptr<Transfer> t) {
    if (out_of_memory_at_start()) throw std::bad_alloc();
    t->start_hop();
    t->easy.reset(curl_easy_init());
    if (!t->easy) {
      t->complete(
          std::unexpected("error sending request for url (" + t->address + "): out of memory"));
      return;
    }
    CURL* easy = t->easy.get();
    const Limits& limits = t->request.limits;
    if (t->deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*t->deadline - Clock::now());
      if (left.count() <= 0) {
        t->complete(std::unexpected("error sending request for url (" + t->address +
                                    "): the request took longer than " +
                                    seconds_text(*limits.deadline)));
        return;
      }
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl_easy_setopt(easy, CURLOPT_URL, t->hop_url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, not by libcurl: see follow().
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
    // A connection serves one request; nothing is shared between requests.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // A proxy's answer to CONNECT is the proxy's, never the server's head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Fewer, larger receive calls than libcurl's 16 KiB default.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());
    if (t->proxy) curl_easy_setopt(easy, CURLOPT_PROXY, t->proxy->c_str());
    if (t->ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, t->ca_file->c_str());
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      t->complete(
          std::unexpected("error sending request for url (" + t->address + "): out of memory"));
      return;
    }
    active_.emplace(easy, std::move(t));
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    if (t->redirecting && !t->body_error) return follow(std::move(t));
    Result result = outcome(*t, code);
    // The connection closes before the answer goes out.
    t->easy.reset();
    t->complete(std::move(result));
  }

  static Result outcome(Transfer& t, CURLcode code) {
    // Whatever did arrive reaches the consumer before any failure is told.
    if (!t.body_error) (void)t.flush();
    if (t.body_error) return std::unexpected("request or response body error: " + *t.body_error);
    if (t.head_error)
      return std::unexpected("error sending request for url (" + t.address + "): " + *t.head_error);
    if (t.head && (t.stopped_after_head || code == CURLE_OK)) return *t.head;
    if (code == CURLE_OK)  // ended after an informational answer, with no response
      return std::unexpected("error sending request for url (" + t.address +
                             "): " + informational_answer(t.status));
    const std::string cause = t.stalled
                                  ? "nothing received for " + seconds_text(t.request.limits.stall)
                              : t.error[0] ? std::string(t.error)
                                           : std::string(curl_easy_strerror(code));
    if (!t.head)
      return std::unexpected("error sending request for url (" + t.address + "): " + cause);
    return std::unexpected("request or response body error: " + cause);
  }

  // The one place where redirects are counted and followed. Only 301, 302,
  // 303, 307 and 308 with a Location are redirects (see on_header); each hop
  // is a new GET of the address the Location names.
  void follow(std::unique_ptr<Transfer> t) {
    auto fail = [&](const std::string& cause) {
      t->easy.reset();
      t->complete(
          std::unexpected("error following redirect for url (" + t->address + "): " + cause));
    };
    if (++t->redirects > kMaxRedirects) return fail("too many redirects");
    Url target(curl_url());
    if (!target) return fail("out of memory");
    const std::string location = browser_form(*t->location);
    CURLUcode rc = curl_url_set(target.get(), CURLUPART_URL, t->hop_url.c_str(), 0);
    if (rc == CURLUE_OK) rc = curl_url_set(target.get(), CURLUPART_URL, location.c_str(), 0);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    const std::string next = url_part(target.get(), CURLUPART_URL);
    const std::string scheme = url_part(target.get(), CURLUPART_SCHEME);
    if (!allowed_scheme(scheme)) return fail("URL scheme is not allowed (" + next + ")");
    if (t->request.refuse_downgrade && scheme_of(t->hop_url) == "https" && scheme == "http")
      return fail("redirect from https to plain http refused (" + next + ")");
    t->hop_url = next;
    t->easy.reset();
    start(std::move(t));
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // network thread only
};

// Lookups of the desktop's proxy setting, on a thread of their own that runs
// GIO's asynchronous lookups: a lookup that waits (a PAC script to fetch, a
// D-Bus service to ask) holds neither a worker of the pool nor the network
// loop, however many wait at once. A lookup still going at its request's
// deadline is cancelled; the request then fails on that deadline.
class ProxyLookups {
 public:
  static ProxyLookups& instance() {
    // Never destroyed, as the engine.
    static ProxyLookups* lookups = new ProxyLookups();
    return *lookups;
  }

  // From any thread.
  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    g_main_context_invoke(context_, &ProxyLookups::take_incoming, this);
  }

 private:
  struct Lookup {
    ProxyLookups* owner;
    std::unique_ptr<Transfer> transfer;
    GCancellable* cancellable = g_cancellable_new();
    GSource* deadline = nullptr;
    ~Lookup() {
      if (deadline) {
        g_source_destroy(deadline);
        g_source_unref(deadline);
      }
      g_object_unref(cancellable);
    }
  };

  ProxyLookups() : context_(g_main_context_new()) {
    std::thread([this] {
      g_main_context_push_thread_default(context_);
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  static GSource* add_timeout(GMainContext* context, std::chrono::milliseconds delay,
                              GSourceFunc callback, void* data) {
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<long long>(delay.count(), 0)));
    g_source_set_callback(source, callback, data, nullptr);
    g_source_attach(source, context);
    return source;
  }

  // On the lookup thread from here on.
  static gboolean take_incoming(void* data) {
    auto* self = static_cast<ProxyLookups*>(data);
    std::vector<std::unique_ptr<Transfer>> fresh;
    {
      std::lock_guard lock(self->mutex_);
      fresh.swap(self->incoming_);
    }
    for (auto& transfer : fresh) self->begin(std::move(transfer));
    return G_SOURCE_REMOVE;
  }

  void begin(std::unique_ptr<Transfer> transfer) {
    auto* lookup = new Lookup{this, std::move(transfer)};
    if (const auto& deadline = lookup->transfer->deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      lookup->deadline = add_timeout(context_, left, &ProxyLookups::deadline_passed, lookup);
    }
    if (const auto delay = proxy_lookup_delay(); delay.count() > 0) {
      GSource* later = add_timeout(context_, delay, &ProxyLookups::ask, lookup);
      g_source_unref(later);
    } else {
      ask(lookup);
    }
  }

  static gboolean deadline_passed(void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    g_cancellable_cancel(lookup->cancellable);
    g_source_unref(lookup->deadline);
    lookup->deadline = nullptr;
    return G_SOURCE_REMOVE;
  }

  static gboolean ask(void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver) {
      answered(lookup, nullptr);
    } else {
      g_proxy_resolver_lookup_async(resolver, lookup->transfer->hop_url.c_str(),
                                    lookup->cancellable, &ProxyLookups::on_answer, lookup);
    }
    return G_SOURCE_REMOVE;
  }

  static void on_answer(GObject* resolver, GAsyncResult* result, void* data) {
    GError* error = nullptr;
    gchar** answers =
        g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, &error);
    if (error) g_error_free(error);
    answered(static_cast<Lookup*>(data), answers);
    g_strfreev(answers);
  }

  // No answer (no resolver, or the lookup failed) is a direct connection;
  // past the deadline, the network loop fails the request on it.
  static void answered(Lookup* lookup, gchar** answers) {
    std::unique_ptr<Lookup> owned(lookup);
    owned->transfer->proxy = proxy_from_answers(answers);
    Engine::instance().submit(std::move(owned->transfer));
  }

  GMainContext* context_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
};

// Every hop starts here: where the environment names no proxy variable, the
// desktop's proxy for its address is looked up first.
void start(std::unique_ptr<Transfer> transfer) {
  if (environment_sets_proxy()) return Engine::instance().submit(std::move(transfer));
  ProxyLookups::instance().submit(std::move(transfer));
}

}  // namespace

void override_stall_limit(std::chrono::milliseconds stall) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.stall = stall;
}

void override_time_scale(double factor) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.time_scale = factor;
}

void override_proxy_lookup_delay(std::chrono::milliseconds delay) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.proxy_lookup_delay = delay;
}

void override_out_of_memory_at_start() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.out_of_memory_at_start = true;
}

void override_ca_file(std::string path) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.ca_file = std::move(path);
}

runtime::Task<std::expected<Head, std::string>> get(Request request, HeadHandler on_head,
                                                    ChunkHandler on_chunk) {
  auto address = prepare_address(request.url);
  if (!address) co_return std::unexpected(address.error());
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->request.limits = effective(transfer->request.limits);
  if (transfer->request.limits.deadline)
    transfer->deadline = Clock::now() + *transfer->request.limits.deadline;
  transfer->on_head = std::move(on_head);
  transfer->on_chunk = std::move(on_chunk);
  transfer->address = *address;
  transfer->hop_url = *address;
  transfer->ca_file = extra_ca_file();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [&transfer](auto handler) {
        transfer->on_done = [handler = std::move(handler)](Result result) mutable {
          // The waiting coroutine resumes on its own executor, not on the
          // network thread.
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor,
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
        };
        start(std::move(transfer));
      },
      asio::use_awaitable);
}

runtime::Task<std::expected<Body, std::string>> get_body(Request request, std::size_t max_bytes) {
  Body body;
  auto head = co_await get(
      std::move(request), [](const Head&) { return true; },
      [&body, max_bytes](std::string_view chunk) -> std::expected<void, std::string> {
        if (body.bytes.size() + chunk.size() > max_bytes)
          return std::unexpected("the body is larger than " + std::to_string(max_bytes >> 20) +
                                 " MiB");
        body.bytes.append(chunk);
        return {};
      });
  if (!head) co_return std::unexpected(head.error());
  body.head = *head;
  co_return body;
}

}  // namespace pellmora::http
