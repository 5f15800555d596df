#include "platform/http/connection.h"

#include <time.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include "platform/base/ascii.h"
#include "platform/base/diag.h"
#include "platform/base/fatal_error.h"
#include "platform/http/executor.h"
#include "platform/http/stats.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using beast::error_code;

constexpr auto relaxed = std::memory_order_relaxed;

// The lingering close drops at most this much of what the peer still sends.
constexpr std::size_t lingerBytes = 256 * 1024;
constexpr auto lingerTime = std::chrono::seconds(1);
// A body's storage above this is given back after its request, so that an
// idle connection holds little.
constexpr std::size_t keptBodyCapacity = 4096;
// The read buffer a connection keeps while it waits for a request, and the
// first read of that request.
constexpr std::size_t idleBufferBytes = 512;
// Answers that wait for the end of a loop's turn at most; one more is sent
// at once.
constexpr int maxDeferredAnswers = 16;

// Takes `n` bytes of the process-wide body budget; false when that would go
// beyond `budget`.
bool chargeBudget(std::int64_t n, std::int64_t budget) {
  auto& held = GlobalStats().BodyBytesHeld;
  if (held.fetch_add(n, relaxed) + n <= budget) return true;
  held.fetch_sub(n, relaxed);
  return false;
}

// Where the parser puts a request body: into `text` while it is read for a
// handler, nowhere while an unread body is being dropped. More than `limit`
// bytes fail with body_limit; so does storage the body budget cannot cover,
// with `overBudget` set. The storage `text` holds is what the budget counts.
struct bodyTarget {
  std::string* text = nullptr;
  std::size_t limit = 0;
  std::size_t expected = 0;  // the storage never grows past it: the length
                             // declared, else `limit`
  std::int64_t* charged = nullptr;  // this request's share of the budget
  std::int64_t budget = 0;
  bool overBudget = false;
};

struct requestBody {
  using value_type = bodyTarget;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& target)
        : body(target) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) {
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t n = beast::buffer_bytes(buffers);
      if (n > body.limit - received) {
        ec = bhttp::error::body_limit;
        return 0;
      }
      if (body.text != nullptr && !grow(n)) {
        body.overBudget = true;
        ec = bhttp::error::body_limit;
        return 0;
      }
      received += n;
      if (body.text != nullptr) {
        for (const auto b : beast::buffers_range_ref(buffers)) {
          body.text->append(static_cast<const char*>(b.data()), b.size());
        }
      }
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    // Makes room for `n` more bytes, doubling as a string does but never
    // past the expected size, and charges the budget for the new storage.
    bool grow(std::size_t n) {
      std::string& text = *body.text;
      const std::size_t need = text.size() + n;
      if (need <= text.capacity()) return true;
      const std::size_t wanted = std::min(std::max(need, 2 * text.capacity()),
                                          std::max(need, body.expected));
      const auto extra = static_cast<std::int64_t>(wanted - text.capacity());
      if (!chargeBudget(extra, body.budget)) return false;
      *body.charged += extra;
      text.reserve(wanted);
      return true;
    }

    value_type& body;
    std::size_t received = 0;  // never above body.limit
  };
};

using requestParser = bhttp::request_parser<requestBody>;

// What Boost's system_error says, less the " [system:24]" its text ends
// with for a log reader who has the words already.
std::string_view systemText(const boost::system::system_error& e) {
  const std::string_view text = e.what();
  const std::size_t mark = text.rfind(" [");
  return mark != std::string_view::npos && text.back() == ']'
             ? text.substr(0, mark)
             : text;
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// The Date header's value for the current second, formatted once per second
// per thread.
std::string_view dateNow() {
  thread_local time_t cachedSecond = -1;
  thread_local char text[40];
  const time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    tm t;
    ::gmtime_r(&now, &t);
    ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
    cachedSecond = now;
  }
  return text;
}

std::string_view reasonPhrase(int status) {
  const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known != bhttp::status::unknown)
    return view(bhttp::obsolete_reason(known));
  switch (status) {
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 425:
      return "Too Early";
    default:
      return "";
  }
}

// 1xx, 204 and 304 answers carry neither a body nor its length.
bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// Fields the server itself decides; a handler's values for them are dropped.
bool serverOwned(std::string_view name) {
  return base::EqualsIgnoreCase(name, "Content-Length") ||
         base::EqualsIgnoreCase(name, "Transfer-Encoding") ||
         base::EqualsIgnoreCase(name, "Connection");
}

// A line break inside a value would end the field early and let the rest
// pose as further fields.
std::string withoutLineBreaks(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

// The address of the peer of `s` as text; empty once it has gone.
std::string peerOf(const tcp::socket& s) {
  error_code ec;
  const auto endpoint = s.remote_endpoint(ec);
  if (ec) return {};
  auto address = endpoint.address();
  // An IPv4 client of an IPv6 listener is written as IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string(ec);
}

// One connection: a coroutine on its loop that reads a request, runs its
// handler (on the loop, or on the blocking executor while the coroutine
// waits),
// answers and goes on with the next. Its time limits are a deadline that
// the loop's tick checks, cancelling the socket's operations once it has
// passed: no timer of its own to set and cancel for every step.
class connection final : public BodySource,
                         public std::enable_shared_from_this<connection> {
 public:
  connection(tcp::socket s, std::shared_ptr<Server::shared> state,
             eventLoop& home)
      : socket(std::move(s)),
        common(std::move(state)),
        limits(common->limits),
        loop(home),
        buffer(limits.MaxBufferedBytes),
        peer(peerOf(socket)) {}

  asio::awaitable<void> Run();
  base::Result<std::string_view> ReadBody() override;

  // On the loop's thread: closes the connection when it waits for a
  // request, or in any case when `always`.
  void Close(bool always);

  // On the loop's thread: ends the current step when its deadline is
  // before `now`.
  void CheckDeadline(os::TimePoint now);

 private:
  enum class next { request, close, lingerThenClose };
  enum class outcome { answered, ended, refused };

  asio::awaitable<void> serve();
  asio::awaitable<bool> awaitRequest(bool first);
  asio::awaitable<next> serveOne();
  asio::awaitable<next> onHeaderError(const error_code& ec);
  asio::awaitable<next> answerError(int status, std::string_view text);
  asio::awaitable<next> handle(const TargetParts& target);
  asio::awaitable<void> receiveBody();
  asio::awaitable<bool> sendContinue();
  asio::awaitable<void> dropUnreadBody();
  asio::awaitable<bool> send(unsigned version, bool head, bool keepAlive);
  asio::awaitable<outcome> runBlocking(const Request& request);
  asio::awaitable<void> awaitTurnEnd();
  asio::awaitable<void> lingeringClose();
  outcome runHandler(const Request& request);
  void answerBusy(const Request& request);
  void reportRefusal(Admission admission);
  Executor& executor() const;
  bool readsBody(std::string_view method, std::string_view path) const;
  bool blocking(std::string_view path) const;
  void arm(os::Duration limit);
  void leaveIdle();
  void enterReceiving();
  void leaveReceiving();
  void releaseBody();
  void finish();

  tcp::socket socket;
  std::shared_ptr<Server::shared> common;
  const Limits& limits;
  eventLoop& loop;
  std::list<connection*>::iterator inAll;
  std::list<connection*>::iterator inIdle;
  std::list<connection*>::iterator inReceiving;
  bool listed = false;  // in loop.all
  bool idle = false;
  bool receivingHeader = false;
  bool closed = false;
  os::TimePoint deadline = os::TimePoint::max();  // of the current step
  bool timedOut = false;

  // Reused from request to request. The read buffer is given back while
  // the connection waits for a request.
  beast::flat_buffer buffer;
  std::optional<requestParser> parser;  // a parser reads one message only
  std::vector<Field> fields;
  const std::string peer;  // the peer's address, for Request::Peer
  std::string pathScratch;
  std::string body;
  std::int64_t charged = 0;  // budget held by `body`
  ResponseWriter writer;

  // State of the current request.
  std::optional<base::Result<std::string_view>> bodyResult;
  bool expectsContinue = false;
  bool continueSent = false;
  bool mustClose = false;
};

asio::awaitable<void> connection::Run() {
  const auto self = shared_from_this();
  // Memory or a descriptor that runs out inside a step (a buffer that
  // grows, an operation Asio must allocate) ends this connection alone.
  try {
    loop.all.push_front(this);
    inAll = loop.all.begin();
    listed = true;
    co_await serve();
  } catch (const std::bad_alloc&) {
    common->failureLines.Report("http: connection ended: out of memory\n");
  } catch (const boost::system::system_error& e) {
    common->failureLines.Report("http: connection ended by system error: %s\n",
                                systemText(e));
  } catch (const std::system_error& e) {
    common->failureLines.Report("http: connection ended by system error: %s\n",
                                e.what());
  }
  finish();
}

asio::awaitable<void> connection::serve() {
  // The first request's header time counts from the connection's start.
  arm(limits.HeaderTimeout);
  for (bool first = true;; first = false) {
    if (!co_await awaitRequest(first)) break;
    const next n = co_await serveOne();
    if (n == next::request) continue;
    if (n == next::lingerThenClose) co_await lingeringClose();
    break;
  }
}

void connection::finish() {
  leaveIdle();
  leaveReceiving();
  releaseBody();
  error_code ignored;
  socket.close(ignored);
  if (listed) loop.all.erase(inAll);
  common->open.fetch_sub(1, relaxed);
  GlobalStats().OpenConnections.fetch_sub(1, relaxed);
}

void connection::Close(bool always) {
  if (closed || (!idle && !always)) return;
  closed = true;
  leaveIdle();
  leaveReceiving();
  error_code ignored;
  socket.close(ignored);
}

void connection::leaveIdle() {
  if (!idle) return;
  idle = false;
  loop.idle.erase(inIdle);
}

void connection::enterReceiving() {
  if (receivingHeader) return;
  receivingHeader = true;
  loop.receiving.push_back(this);
  inReceiving = std::prev(loop.receiving.end());
}

void connection::leaveReceiving() {
  if (!receivingHeader) return;
  receivingHeader = false;
  loop.receiving.erase(inReceiving);
}

void connection::arm(os::Duration limit) {
  timedOut = false;
  deadline = os::AddSaturated(deadlineClock(*common).Now(), limit);
}

void connection::CheckDeadline(os::TimePoint now) {
  if (timedOut || now < deadline) return;
  timedOut = true;
  error_code ignored;
  socket.cancel(ignored);
}

asio::awaitable<bool> connection::awaitRequest(bool first) {
  if (buffer.size() > 0) {
    if (common->Stopping()) co_return false;
    enterReceiving();
    co_return true;
  }
  if (common->Stopping() || closed) co_return false;
  // A waiting connection keeps only its socket, a small read buffer and
  // this object.
  if (buffer.capacity() > idleBufferBytes) buffer.shrink_to_fit();
  parser.reset();
  if (!first) arm(limits.IdleTimeout);
  idle = true;
  loop.idle.push_back(this);
  inIdle = std::prev(loop.idle.end());
  error_code ec;
  const std::size_t n = co_await socket.async_read_some(
      buffer.prepare(idleBufferBytes),
      asio::redirect_error(asio::use_awaitable, ec));
  buffer.commit(n);
  leaveIdle();
  if (ec || closed) co_return false;
  if (!first) arm(limits.HeaderTimeout);
  enterReceiving();
  co_return true;
}

asio::awaitable<connection::next> connection::serveOne() {
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(limits.MaxHeaderBytes));
  parser->body_limit(boost::none);  // bodies are limited by bodyTarget
  error_code ec;
  co_await bhttp::async_read_header(
      socket, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
  leaveReceiving();
  if (ec) co_return co_await onHeaderError(ec);
  const auto& msg = parser->get();
  // Only a final "chunked" frames a request body (RFC 9112 6.3); any other
  // coding would leave the body's end unknown.
  if (msg.find(bhttp::field::transfer_encoding) != msg.end() &&
      !parser->chunked()) {
    co_return co_await answerError(400, "400 Bad Request");
  }
  auto target = SplitTarget(view(msg.target()), pathScratch);
  if (!target) co_return co_await answerError(400, "400 Bad Request");
  co_return co_await handle(*target);
}

asio::awaitable<connection::next> connection::onHeaderError(
    const error_code& ec) {
  if (timedOut) {
    GlobalStats().HeaderTimeouts.fetch_add(1, relaxed);
    co_return next::close;
  }
  if (ec == bhttp::error::header_limit) {
    GlobalStats().HeaderTooLarge.fetch_add(1, relaxed);
    co_return co_await answerError(431, "431 Request Header Fields Too Large");
  }
  if (ec == bhttp::error::bad_version) {  // the parser takes 1.0 and 1.1 only
    co_return co_await answerError(505, "505 HTTP Version Not Supported");
  }
  if (ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    co_return next::close;
  }
  if (ec.category() ==
      bhttp::make_error_code(bhttp::error::bad_target).category()) {
    co_return co_await answerError(400, "400 Bad Request");
  }
  co_return next::close;  // a socket error or a stop: nobody to answer
}

asio::awaitable<connection::next> connection::answerError(
    int status, std::string_view text) {
  writer.Reset();
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(status);
  writer.Write(text);
  co_await send(11, false, false);
  co_return next::lingerThenClose;
}

bool connection::readsBody(std::string_view method,
                           std::string_view path) const {
  if (common->router == nullptr) return true;
  return common->router->Options(path).ReadsBody(method);
}

bool connection::blocking(std::string_view path) const {
  if (common->router == nullptr) return true;
  return common->router->Options(path).Blocking;
}

asio::awaitable<connection::next> connection::handle(
    const TargetParts& target) {
  const auto& msg = parser->get();
  fields.clear();
  for (const auto& f : msg)
    fields.push_back({view(f.name_string()), view(f.value())});
  const Request request{view(msg.method_string()),
                        view(msg.target()),
                        target.Path,
                        target.Query,
                        fields,
                        this,
                        peer};
  bodyResult.reset();
  expectsContinue =
      msg.version() == 11 &&
      base::EqualsIgnoreCase(view(msg[bhttp::field::expect]), "100-continue");
  continueSent = false;
  mustClose = !msg.keep_alive();
  if (!parser->is_done() && readsBody(request.Method, request.Path)) {
    co_await receiveBody();
    if (parser->get().body().overBudget) {
      GlobalStats().BodyBudgetRefusals.fetch_add(1, relaxed);
      releaseBody();
      co_return co_await answerError(503, "503 Service Unavailable");
    }
  }
  writer.Reset();
  const outcome result = blocking(request.Path) ? co_await runBlocking(request)
                                                : runHandler(request);
  if (result == outcome::ended) co_return next::close;
  if (result == outcome::refused) answerBusy(request);
  co_await dropUnreadBody();
  releaseBody();
  const bool head = msg.method() == bhttp::verb::head;
  const bool keepAlive = !mustClose && !common->Stopping();
  if (!co_await send(msg.version(), head, keepAlive)) co_return next::close;
  if (keepAlive) co_return next::request;
  co_return parser->is_done() ? next::close : next::lingerThenClose;
}

connection::outcome connection::runHandler(const Request& request) {
  try {
    if (common->router != nullptr) {
      common->router->Serve(writer, request);
    } else {
      common->handler(writer, request);
    }
    return outcome::answered;
  } catch (const base::FatalError& e) {
    common->failureLines.Report("http: request ended by fatal error: %s\n",
                                e.what());
  } catch (const std::system_error& e) {
    // Typically a thread the handler needed could not be started.
    common->failureLines.Report("http: request ended by system error: %s\n",
                                e.what());
  } catch (const boost::system::system_error& e) {
    // Asio's and Beast's throwing calls: out of descriptors for an epoll or
    // a socket, out of memory.
    common->failureLines.Report("http: request ended by system error: %s\n",
                                systemText(e));
  } catch (const std::bad_alloc&) {
    common->failureLines.Report("http: request ended: out of memory\n");
  }
  return outcome::ended;
}

void connection::answerBusy(const Request& request) {
  writer.Reset();
  const Handler* busy =
      common->router != nullptr ? &common->router->Busy() : nullptr;
  if (busy != nullptr && *busy) {
    (*busy)(writer, request);
    return;
  }
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(503);
  writer.Write("503 Service Unavailable");
}

void connection::reportRefusal(Admission admission) {
  const Executor& executor = this->executor();
  if (admission == Admission::QueueFull) {
    common->refusalLines.Report(
        "http: blocking work refused: %d tasks wait already; answered 503\n",
        static_cast<std::int64_t>(executor.Queued()));
  } else {
    common->refusalLines.Report("http: cannot start a thread for a request\n");
  }
}

Executor& connection::executor() const {
  return limits.Blocking != nullptr ? *limits.Blocking : BlockingExecutor();
}

asio::awaitable<connection::outcome> connection::runBlocking(
    const Request& request) {
  deadline = os::TimePoint::max();  // a handler is bounded by its own limits
  outcome result = outcome::answered;
  Admission admission = Admission::Accepted;
  auto initiate = [this, &request, &result, &admission](auto handler) {
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    auto home = socket.get_executor();
    auto back = [resume] { std::move (*resume)(); };
    // The task keeps the connection alive however long it waits.
    admission = executor().Submit(
        [self = shared_from_this(), &request, &result, home, back] {
          result = self->runHandler(request);
          asio::post(home, back);
        });
    if (admission != Admission::Accepted) {
      result = outcome::refused;
      asio::post(home, back);
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      initiate, asio::use_awaitable);
  if (result == outcome::refused) reportRefusal(admission);
  co_return result;
}

base::Result<std::string_view> connection::ReadBody() {
  if (bodyResult) return *bodyResult;
  if (parser->is_done()) return std::string_view();
  return base::Fail("http: request body not read for this route");
}

asio::awaitable<void> connection::receiveBody() {
  body.clear();
  const auto length = parser->content_length();
  if (length && *length > MaxBodyBytes) {
    mustClose = true;
    bodyResult = base::Fail("http: request body too large");
    co_return;
  }
  // The body's time counts from the end of its header: "100 Continue" is
  // sent within it.
  arm(limits.BodyTimeout);
  if (expectsContinue && !co_await sendContinue()) {
    mustClose = true;
    bodyResult =
        base::Fail("http: cannot read request body: the connection failed");
    co_return;
  }
  // The budget is charged as the body's bytes arrive, not for the length
  // the header declares: a client that declares a megabyte and sends
  // nothing holds nothing, so such clients cannot lock others out.
  const std::size_t bound =
      length ? static_cast<std::size_t>(*length) : MaxBodyBytes;
  parser->get().body() = bodyTarget{&body,    MaxBodyBytes,           bound,
                                    &charged, limits.BodyBudgetBytes, false};
  error_code ec;
  co_await bhttp::async_read(socket, buffer, *parser,
                             asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    bodyResult = std::string_view(body);
    co_return;
  }
  mustClose = true;
  if (timedOut) {
    GlobalStats().BodyTimeouts.fetch_add(1, relaxed);
    bodyResult = base::Fail("http: cannot read request body: timed out");
  } else if (ec == bhttp::error::body_limit) {
    bodyResult = base::Fail("http: request body too large");
  } else {
    bodyResult = base::Fail("http: cannot read request body: " + ec.message());
  }
}

asio::awaitable<bool> connection::sendContinue() {
  static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  error_code ec;
  co_await asio::async_write(socket,
                             asio::buffer(interim.data(), interim.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  continueSent = !ec;
  co_return continueSent;
}

asio::awaitable<void> connection::dropUnreadBody() {
  if (parser->is_done() || mustClose) co_return;
  // A client waiting for "100 Continue" may never send the body.
  if (expectsContinue && !continueSent) {
    mustClose = true;
    co_return;
  }
  const auto length = parser->content_length();
  if (length && *length > limits.MaxDiscardBytes) {
    mustClose = true;
    co_return;
  }
  parser->get().body() = bodyTarget{nullptr, limits.MaxDiscardBytes};
  arm(limits.BodyTimeout);
  error_code ec;
  co_await bhttp::async_read(socket, buffer, *parser,
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) mustClose = true;
  if (timedOut) GlobalStats().BodyTimeouts.fetch_add(1, relaxed);
}

void connection::releaseBody() {
  if (charged > 0) {
    GlobalStats().BodyBytesHeld.fetch_sub(charged, relaxed);
    charged = 0;
  }
  if (body.capacity() > keptBodyCapacity) {
    std::string().swap(body);
  } else {
    body.clear();
  }
  bodyResult.reset();
}

asio::awaitable<bool> connection::send(unsigned version, bool head,
                                       bool keepAlive) {
  const int status = writer.Status() == 0 ? 200 : writer.Status();
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.reason(reasonPhrase(status));
  for (const auto& [name, value] : writer.SentHeader().Entries()) {
    if (!serverOwned(name)) res.insert(name, withoutLineBreaks(value));
  }
  if (res.find(bhttp::field::date) == res.end())
    res.set(bhttp::field::date, dateNow());
  writer.SwapBody(res.body());
  if (bodyAllowed(status)) {
    res.content_length(res.body().size());
  } else {
    res.body().clear();
  }
  res.keep_alive(keepAlive);
  bhttp::response_serializer<bhttp::string_body> serializer{res};
  arm(limits.IdleTimeout);
  co_await awaitTurnEnd();
  error_code ec;
  if (head) {
    co_await bhttp::async_write_header(
        socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await bhttp::async_write(socket, serializer,
                                asio::redirect_error(asio::use_awaitable, ec));
  }
  writer.SwapBody(res.body());  // the storage serves the next answer
  co_return !ec;
}

// An answer goes out once the work the loop has ready now (other
// connections' requests that arrived together) has run, so the answers of
// one turn leave together: a client woken by the first finds the others
// there, instead of being woken once for each. With one connection the
// wait is one trip through an empty queue.
asio::awaitable<void> connection::awaitTurnEnd() {
  if (loop.deferredAnswers >= maxDeferredAnswers) co_return;
  ++loop.deferredAnswers;
  co_await asio::post(socket.get_executor(), asio::use_awaitable);
  --loop.deferredAnswers;
}

asio::awaitable<void> connection::lingeringClose() {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  arm(lingerTime);
  std::size_t dropped = 0;
  while (!ec && dropped < lingerBytes) {
    buffer.clear();
    const std::size_t n = co_await socket.async_read_some(
        buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    dropped += n;
  }
}

void startConnection(const std::shared_ptr<Server::shared>& common,
                     eventLoop& loop, tcp::socket socket) {
  error_code ignored;
  if (common->Stopping()) {
    socket.close(ignored);
    return;
  }
  if (common->open.load(relaxed) >= common->maxConnections) {
    GlobalStats().ConnectionCapClosed.fetch_add(1, relaxed);
    // An idle connection costs its client nothing to reopen; one still
    // sending its header after the others began theirs is the likeliest
    // to be a client that trickles bytes to hold its place.
    if (!loop.idle.empty()) {
      loop.idle.front()->Close(false);
    } else if (!loop.receiving.empty()) {
      loop.receiving.front()->Close(true);
    } else {
      socket.close(ignored);
      return;
    }
  }
  // Answers go out in one write each; waiting to merge small writes would
  // only add latency.
  socket.set_option(tcp::no_delay(true), ignored);
  common->open.fetch_add(1, relaxed);
  GlobalStats().OpenConnections.fetch_add(1, relaxed);
  auto c = std::make_shared<connection>(std::move(socket), common, loop);
  asio::co_spawn(loop.context, c->Run(), [](std::exception_ptr e) {
    // Run catches what running out of resources throws; anything else is a
    // bug.
    if (e) std::rethrow_exception(e);
  });
}

os::Clock& deadlineClock(const Server::shared& s) {
  return s.limits.DeadlineClock != nullptr ? *s.limits.DeadlineClock
                                           : os::RealClock();
}

void checkDeadlines(eventLoop& loop, os::TimePoint now) {
  for (connection* c : loop.all) c->CheckDeadline(now);
}

void closeConnections(eventLoop& loop, bool all) {
  // Close(true) leaves the list as it is; Close(false) takes the connection
  // off the idle list only.
  if (all) {
    for (connection* c : loop.all) c->Close(true);
    return;
  }
  while (!loop.idle.empty()) loop.idle.front()->Close(false);
}

}  // namespace http
