#include "net/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace qx {
namespace {

constexpr std::string_view kUserAgent = "KTV-Agent/1.0";
constexpr long kMaxRedirects = 10;
// How often a waiting transfer looks at its cancel predicate and idle timer.
constexpr int kPollStepMs = 50;
constexpr long kReceiveBufferBytes = 256 * 1024;
// Body bytes a stream holds for its reader at most (a single delivery larger
// than this is still taken whole).
constexpr std::size_t kPendingBytes = 512 * 1024;
// Idle transfer handles a pool keeps; a download runs at most a few workers
// against a few mirrors, so more would only hold sockets open.
constexpr std::size_t kMaxIdleHandles = 16;

struct Identity {
  std::string version;
  std::string channel;
};

// The one process-wide identity; unset until the application sets it.
std::mutex identity_mu;
std::optional<Identity> identity;

void ensure_curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// "scheme://host:port" of a URL: the key under which its connection idles.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path));
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Connection pool ------------------------------------------------------

// One easy handle in a multi handle of its own. The multi keeps the
// connections its transfers leave open, so the next request through the same
// handle to the same server reuses one. A handle is used by one thread at a
// time: it is taken out of the pool for a request and put back after it.
struct TransferHandle {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::string origin;  // of the last request made through it
};

// Idle transfer handles plus a share object for DNS answers and TLS sessions,
// so even a fresh handle resumes the TLS session of a mirror seen before.
// libcurl's shared connection cache is not safe across threads, so the
// connections themselves stay with their handle. Safe from any thread.
class ConnectionPool {
 public:
  ConnectionPool() {
    share_.reset(curl_share_init());
    if (!share_) return;
    bool ok = curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &ConnectionPool::lock) == CURLSHE_OK;
    ok = ok && curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock) == CURLSHE_OK;
    ok = ok && curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK;
    ok = ok && curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    ok = ok && curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    // Without a working share every handle keeps its own caches: slower, not wrong.
    if (!ok) share_.reset();
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle handle that last spoke to `origin`, else any idle one, else a new
  // one; null when libcurl cannot make one.
  std::unique_ptr<TransferHandle> take(std::string_view origin) {
    std::unique_ptr<TransferHandle> handle;
    {
      std::lock_guard lock(idle_mu_);
      auto match = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& h) { return h->origin == origin; });
      if (match == idle_.rend() && !idle_.empty()) match = idle_.rbegin();
      if (match != idle_.rend()) {
        handle = std::move(*match);
        idle_.erase(std::next(match).base());
      }
    }
    if (!handle) {
      handle = std::make_unique<TransferHandle>();
      handle->easy.reset(curl_easy_init());
      handle->multi.reset(curl_multi_init());
      if (!handle->easy || !handle->multi) return nullptr;
    }
    handle->origin = std::string(origin);
    return handle;
  }

  // Takes back a handle whose transfer finished cleanly (removed from its
  // multi). The oldest idle handle, and its connections, go beyond the cap.
  // Called from a destructor: a handle that cannot be kept is closed.
  void give_back(std::unique_ptr<TransferHandle> handle) noexcept {
    // Forget the finished request's callbacks and buffers; the connections stay.
    curl_easy_reset(handle->easy.get());
    std::unique_ptr<TransferHandle> dropped;  // closed after the lock is let go
    std::lock_guard lock(idle_mu_);
    try {
      idle_.push_back(std::move(handle));
    } catch (...) {
      return;
    }
    if (idle_.size() > kMaxIdleHandles) {
      dropped = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

  CURLSH* share() const { return share_.get(); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionPool*>(user)->share_locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ConnectionPool*>(user)->share_locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  // Fixed at construction; every handle that uses the share dies before it
  // (streams and idle handles hold the pool).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;

  std::mutex idle_mu_;
  std::vector<std::unique_ptr<TransferHandle>> idle_;  // most recently used last
};

void set_client_identity(std::string_view version, std::string_view channel) {
  Identity fresh{std::string(version), std::string(channel)};
  std::lock_guard lock(identity_mu);
  identity = std::move(fresh);
}

bool is_usable_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte <= 0x08) || (byte >= 0x0A && byte <= 0x1F) || byte == 0x7F;
  });
}

ClientBuilder client_builder(const Timings& timings) {
  Identity copy;
  {
    std::lock_guard lock(identity_mu);
    copy = identity.value_or(Identity{"unknown", "stable"});
  }
  ClientBuilder builder;
  if (is_usable_header_value(copy.version)) {
    builder.default_headers.push_back({"X-Quillarc-Version", std::move(copy.version)});
  }
  if (is_usable_header_value(copy.channel)) {
    builder.default_headers.push_back({"X-Quillarc-Channel", std::move(copy.channel)});
  }
  builder.user_agent = std::string(kUserAgent);
  builder.timings = timings;
  return builder;
}

HttpClient ClientBuilder::build() const {
  ensure_curl_ready();
  return HttpClient(*this, std::make_shared<ConnectionPool>());
}

HttpClient::HttpClient(ClientBuilder builder, std::shared_ptr<ConnectionPool> pool)
    : builder_(std::move(builder)), pool_(std::move(pool)) {}

HttpClient HttpClient::with_stop(std::stop_token stop) const {
  ClientBuilder builder = builder_;
  builder.stop = std::move(stop);
  return HttpClient(std::move(builder), pool_);
}

HttpClient http_client(const Timings& timings, const std::filesystem::path& ca_file) {
  ClientBuilder builder = client_builder(timings);
  builder.total_timeout = timings.total_timeout;
  builder.ca_file = ca_file;
  return builder.build();
}

HttpClient transfer_client(const Timings& timings, const std::filesystem::path& ca_file) {
  ClientBuilder builder = client_builder(timings);
  builder.ca_file = ca_file;
  return builder.build();
}

SpeedFloor document_floor(const Timings& timings) {
  return SpeedFloor{timings.document_floor_bytes_per_s, timings.document_floor_window};
}

std::string_view reason_phrase(int status) {
  static constexpr std::array<std::pair<int, std::string_view>, 62> kPhrases{{
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"}, {103, "Early Hints"}, {425, "Too Early"},
  }};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return {};
}

std::string status_reason(int status) {
  std::string phrase(reason_phrase(status));
  if (phrase.empty()) return fmt::format("HTTP status {}", status);
  for (char& c : phrase) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return phrase;
}

// ---- One transfer ---------------------------------------------------------

struct HttpStream::Impl {
  // The pool outlives the handle, which outlives the header list it points to.
  std::shared_ptr<ConnectionPool> pool;
  std::unique_ptr<TransferHandle> handle;
  CURLM* multi = nullptr;  // both owned by `handle`
  CURL* easy = nullptr;
  bool added = false;      // easy is in multi
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  std::string url;
  std::string final_url;
  std::function<bool()> cancelled;
  Timings::ms idle_timeout{};
  MonoClock::time_point last_activity = MonoClock::now();
  // The speed floor's window: bytes in since it began.
  std::optional<SpeedFloor> floor;
  std::uint64_t floor_bytes = 0;
  MonoClock::time_point floor_since = MonoClock::now();
  MonoClock::time_point handed_out_at = MonoClock::now();  // the last chunk given to the caller

  // Head tracking: a header block ends with an empty line; it is the final
  // response unless it is informational or a redirect that will be followed.
  int block_status = 0;
  bool block_has_location = false;
  bool head_done = false;
  std::optional<std::uint64_t> content_length;

  // Body: `pending` holds bytes not yet handed out; deliveries are added to
  // it up to kPendingBytes, and one that would go beyond pauses the transfer.
  // (A paused transfer costs a copy of what libcurl holds back on every
  // pause, so pausing at each second delivery copied the body over and over.)
  std::string pending;
  std::string chunk;
  std::uint64_t delivered = 0;  // body bytes received so far

  // Room for `pending` to grow into once, rather than step by step: what the
  // rest of the body can bring, at most a full `pending` and one delivery.
  std::size_t pending_room(std::size_t n) const {
    std::uint64_t room = kPendingBytes + static_cast<std::uint64_t>(kReceiveBufferBytes);
    if (content_length && *content_length > delivered) room = std::min(room, *content_length - delivered + pending.size());
    return static_cast<std::size_t>(std::max<std::uint64_t>(room, pending.size() + n));
  }
  bool write_paused = false;

  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<EngineError> failure;  // sticky
  int status = 0;

  ~Impl() {
    // Removing an unfinished transfer aborts it and closes its connection;
    // only a cleanly finished one leaves a connection worth keeping.
    if (added) curl_multi_remove_handle(multi, easy);
    if (handle && added && finished && result == CURLE_OK) pool->give_back(std::move(handle));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Impl*>(user);
    const std::string_view line(data, size * count);
    self.last_activity = MonoClock::now();
    self.floor_bytes += line.size();
    if (line.starts_with("HTTP/")) {
      self.block_status = 0;
      self.block_has_location = false;
      self.content_length.reset();
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        const char* begin = line.data() + space + 1;
        std::from_chars(begin, line.data() + line.size(), self.block_status);
      }
    } else if (iequals_prefix(line, "location:")) {
      self.block_has_location = true;
    } else if (iequals_prefix(line, "content-length:")) {
      std::string_view value = line.substr(15);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end != value.data()) self.content_length = length;
    } else if (line == "\r\n" || line == "\n") {
      const bool informational = self.block_status >= 100 && self.block_status < 200;
      const bool redirect = self.block_status >= 300 && self.block_status < 400 && self.block_has_location;
      if (!informational && !redirect) self.head_done = true;
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Impl*>(user);
    const size_t n = size * count;
    self.last_activity = MonoClock::now();
    self.head_done = true;
    if (n == 0) return 0;
    if (!self.pending.empty() && self.pending.size() + n > kPendingBytes) {
      self.write_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self.delivered += n;
    self.floor_bytes += n;
    if (self.pending.capacity() < self.pending.size() + n) self.pending.reserve(self.pending_room(n));
    self.pending.append(data, n);
    return n;
  }

  EngineError curl_failure(CURLcode code) const {
    const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                                       : std::string(curl_easy_strerror(code));
    EngineError error = EngineError::http(fmt::format("{}: {}", url, detail));
    // The one transport cause a player can act on: the system does not
    // trust the mirror's certificate.
    if (code == CURLE_PEER_FAILED_VERIFICATION) return std::move(error).with_reason("untrusted certificate");
    return error;
  }

  // Judges the floor's window once it is old enough, then starts the next.
  Status check_floor() {
    if (!floor) return {};
    const auto now = MonoClock::now();
    const auto age = now - floor_since;
    if (age < floor->window) return {};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    if (floor_bytes >= floor->bytes_per_s * static_cast<std::uint64_t>(secs)) {
      floor_bytes = 0;
      floor_since = now;
      return {};
    }
    const double rate_kb = static_cast<double>(floor_bytes) / std::chrono::duration<double>(age).count() / 1000.0;
    return fail(EngineError::stalled(
        fmt::format("{}: {:.1f} kB/s over {}s, floor is {} kB/s", url, rate_kb, secs, floor->bytes_per_s / 1000)));
  }

  // Drives the transfer until `ready` holds, the transfer ends, or it fails.
  template <class Ready>
  Status pump(Ready ready) {
    while (!ready() && !finished) {
      if (cancelled && cancelled()) return fail(EngineError::cancelled());
      if (Status floored = check_floor(); !floored) return floored;
      const auto idle = MonoClock::now() - last_activity;
      if (idle >= idle_timeout) {
        return fail(EngineError::http(fmt::format(
            "{}: operation timed out: no data for {} ms", url,
            std::chrono::duration_cast<std::chrono::milliseconds>(idle).count())));
      }
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        return fail(EngineError::http(fmt::format("{}: {}", url, curl_multi_strerror(mc))));
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (ready() || finished) break;
      curl_multi_poll(multi, nullptr, 0, kPollStepMs, nullptr);
    }
    if (finished && result != CURLE_OK) return fail(curl_failure(result));
    return {};
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

int HttpStream::status() const { return impl_->status; }

std::string HttpStream::status_text() const {
  const std::string_view phrase = reason_phrase(impl_->status);
  return fmt::format("{} {}", impl_->status, phrase.empty() ? "<unknown status code>" : phrase);
}

const std::string& HttpStream::url() const { return impl_->final_url; }

std::optional<std::uint64_t> HttpStream::content_length() const { return impl_->content_length; }

Status HttpStream::error_for_status() const {
  if (impl_->status >= 400 && impl_->status <= 599) {
    return fail(EngineError::http(fmt::format("{}: HTTP status {}", impl_->final_url, status_text()))
                    .with_reason(status_reason(impl_->status)));
  }
  return {};
}

Result<std::string_view> HttpStream::next_chunk() {
  Impl& s = *impl_;
  if (s.failure) return fail(*s.failure);
  // Time the caller spent with the previous chunk (a pause, a write) is not
  // the server's silence, nor its slowness.
  s.last_activity = MonoClock::now();
  s.floor_since += s.last_activity - s.handed_out_at;
  if (s.pending.empty() && s.write_paused) {
    s.write_paused = false;
    curl_easy_pause(s.easy, CURLPAUSE_CONT);
  }
  if (s.pending.empty()) {
    Status pumped = s.pump([&] { return !s.pending.empty(); });
    if (!pumped && s.pending.empty()) {
      s.failure = pumped.error();
      return fail(pumped.error());
    }
  }
  s.chunk.clear();
  std::swap(s.chunk, s.pending);
  s.handed_out_at = MonoClock::now();
  return std::string_view(s.chunk);
}

// ---- Client ---------------------------------------------------------------

Result<HttpStream> HttpClient::open(const std::string& url, bool head_only,
                                    const RequestOptions& options) const {
  ensure_curl_ready();
  auto impl = std::make_unique<HttpStream::Impl>();
  impl->url = url;
  impl->final_url = url;
  impl->cancelled = options.cancelled;
  if (builder_.stop.stop_possible()) {
    impl->cancelled = [stop = builder_.stop, own = options.cancelled] { return stop.stop_requested() || (own && own()); };
  }
  impl->idle_timeout = builder_.timings.read_idle_timeout;
  impl->floor = options.speed_floor;
  impl->pool = pool_;
  impl->handle = pool_->take(origin_of(url));
  if (!impl->handle) return fail(EngineError::other("http client"));
  impl->multi = impl->handle->multi.get();
  impl->easy = impl->handle->easy.get();

  curl_slist* list = nullptr;
  std::vector<HttpHeader> all_headers = builder_.default_headers;
  all_headers.insert(all_headers.end(), options.headers.begin(), options.headers.end());
  for (const HttpHeader& header : all_headers) {
    // libcurl drops "Name:" (it means "remove this header"); "Name;" sends it empty.
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return fail(EngineError::other("http client"));
    }
    list = grown;
  }
  impl->headers.reset(list);

  CURL* easy = impl->easy;
  const auto total = options.total_timeout ? options.total_timeout : builder_.total_timeout;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, impl->error_buffer.data());
  const char* protocols = builder_.https_only ? "https" : "http,https";
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!builder_.ca_file.empty()) {
    set(CURLOPT_CAINFO, builder_.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (CURLSH* share = pool_->share()) set(CURLOPT_SHARE, share);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_USERAGENT, builder_.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, impl->headers.get());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(builder_.timings.connect_timeout.count()));
  if (total) set(CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  set(CURLOPT_HEADERFUNCTION, &HttpStream::Impl::on_header);
  set(CURLOPT_HEADERDATA, impl.get());
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set(CURLOPT_WRITEFUNCTION, &HttpStream::Impl::on_body);
  set(CURLOPT_WRITEDATA, impl.get());
  if (head_only) set(CURLOPT_NOBODY, 1L);
  if (options.range) set(CURLOPT_RANGE, options.range->substr(options.range->find('=') + 1).c_str());
  if (!ok) return fail(EngineError::other("http client"));
  if (options.range && !options.range->starts_with("bytes=")) {
    return fail(EngineError::other("http client"));
  }
  if (curl_multi_add_handle(impl->multi, easy) != CURLM_OK) return fail(EngineError::other("http client"));
  impl->added = true;

  impl->last_activity = MonoClock::now();
  impl->floor_since = impl->last_activity;
  impl->handed_out_at = impl->last_activity;
  Status head = impl->pump([&] { return impl->head_done; });
  if (!head) return fail(head.error());
  if (!impl->head_done) {
    return fail(EngineError::http(fmt::format("{}: connection closed before a response arrived", url)));
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  impl->status = static_cast<int>(code);
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    impl->final_url = effective;
  }
  return HttpStream(std::move(impl));
}

Result<HttpStream> HttpClient::get(const std::string& url, const RequestOptions& options) const {
  return open(url, false, options);
}

Result<int> HttpClient::head(const std::string& url, const RequestOptions& options) const {
  Result<HttpStream> stream = open(url, true, options);
  if (!stream) return fail(stream.error());
  // Running the transfer to its end keeps the connection for the next request.
  while (true) {
    Result<std::string_view> rest = stream->next_chunk();
    if (!rest || rest->empty()) break;
  }
  return stream->status();
}

Result<std::string> HttpClient::get_body(const std::string& url, std::uint64_t max_bytes,
                                         const RequestOptions& options) const {
  RequestOptions floored = options;
  if (!floored.speed_floor) floored.speed_floor = document_floor(builder_.timings);
  Result<HttpStream> stream = get(url, floored);
  if (!stream) return fail(stream.error());
  if (Status status = stream->error_for_status(); !status) return fail(status.error());
  const auto too_large = [&] {
    return EngineError::other(fmt::format("{}: response larger than {} bytes", url, max_bytes));
  };
  if (stream->content_length() && *stream->content_length() > max_bytes) return fail(too_large());
  std::string body;
  while (true) {
    Result<std::string_view> chunk = stream->next_chunk();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    if (chunk->size() > max_bytes - body.size()) return fail(too_large());
    body.append(*chunk);
  }
  return body;
}

}  // namespace qx
