#include "platform/http/connection.h"

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/base/diag.h"
#include "platform/base/fatal_error.h"
#include "platform/http/socket_stream.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;

// Where the parser puts a request body: into `text` while a handler reads
// it, nowhere while an unread body is being dropped. More than `limit`
// bytes fail with body_limit.
struct bodyTarget {
  std::string* text = nullptr;
  std::size_t limit = 0;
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
    value_type& body;
    std::size_t received = 0;  // never above body.limit
  };
};

using requestParser = bhttp::request_parser<requestBody>;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

bool equalFold(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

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
  return equalFold(name, "Content-Length") ||
         equalFold(name, "Transfer-Encoding") || equalFold(name, "Connection");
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

class connection final : public BodySource {
 public:
  connection(int descriptor, std::shared_ptr<const Server::shared> state)
      : stream(descriptor), common(std::move(state)), limits(common->limits) {}

  void Run();
  base::Result<std::string_view> ReadBody() override;

 private:
  enum class next { request, close, lingerThenClose };

  next serveOne(bool first);
  bool readHeader(bool first, error_code& ec);
  next onHeaderError(const error_code& ec);
  next answerError(int status, std::string_view text);
  next handle(const TargetParts& target);
  base::Result<std::string_view> receiveBody();
  bool sendContinue();
  void dropUnreadBody();
  bool send(unsigned version, bool head, bool keepAlive);

  socketStream stream;
  std::shared_ptr<const Server::shared> common;
  const Limits& limits;

  // Reused from request to request, so a kept-alive connection allocates
  // little once it has warmed up.
  beast::flat_buffer buffer;
  std::optional<requestParser> parser;  // a parser reads one message only
  std::vector<Field> fields;
  std::string pathScratch;
  std::string body;
  ResponseWriter writer;

  // State of the current request.
  std::optional<base::Result<std::string_view>> bodyResult;
  bool expectsContinue = false;
  bool continueSent = false;
  bool mustClose = false;
};

void connection::Run() {
  for (bool first = true;; first = false) {
    switch (serveOne(first)) {
      case next::request:
        continue;
      case next::lingerThenClose:
        stream.LingeringClose();
        return;
      case next::close:
        return;
    }
  }
}

connection::next connection::serveOne(bool first) {
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(limits.MaxHeaderBytes));
  parser->body_limit(boost::none);  // bodies are limited by bodyTarget
  error_code ec;
  if (!readHeader(first, ec)) return onHeaderError(ec);
  auto target = SplitTarget(view(parser->get().target()), pathScratch);
  if (!target) return answerError(400, "400 Bad Request");
  return handle(*target);
}

bool connection::readHeader(bool first, error_code& ec) {
  // A kept-alive connection may idle between requests; the header time
  // limit starts with the next request's first byte.
  if (!first && buffer.size() == 0) {
    stream.SetDeadline(socketStream::clock::now() + limits.IdleTimeout);
    const std::size_t n =
        stream.read_some(buffer.prepare(beast::read_size(buffer, 65536)), ec);
    if (ec) return false;
    buffer.commit(n);
  }
  stream.SetDeadline(socketStream::clock::now() + limits.HeaderTimeout);
  bhttp::read_header(stream, buffer, *parser, ec);
  return !ec;
}

connection::next connection::onHeaderError(const error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    return answerError(431, "431 Request Header Fields Too Large");
  }
  if (ec == bhttp::error::bad_version) {  // the parser takes 1.0 and 1.1 only
    return answerError(505, "505 HTTP Version Not Supported");
  }
  if (ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    return next::close;
  }
  if (ec.category() ==
      bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return answerError(400, "400 Bad Request");
  }
  return next::close;  // timeout or a socket error: nobody to answer
}

connection::next connection::answerError(int status, std::string_view text) {
  writer.Reset();
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(status);
  writer.Write(text);
  send(11, false, false);
  return next::lingerThenClose;
}

connection::next connection::handle(const TargetParts& target) {
  const auto& msg = parser->get();
  fields.clear();
  for (const auto& f : msg)
    fields.push_back({view(f.name_string()), view(f.value())});
  const Request request{view(msg.method_string()),
                        view(msg.target()),
                        target.Path,
                        target.Query,
                        fields,
                        this};
  bodyResult.reset();
  expectsContinue = msg.version() == 11 &&
                    equalFold(view(msg[bhttp::field::expect]), "100-continue");
  continueSent = false;
  mustClose = !msg.keep_alive();
  writer.Reset();
  try {
    common->handler(writer, request);
  } catch (const base::FatalError& e) {
    base::Report("http: request ended by fatal error: %s\n", e.what());
    return next::close;
  }
  dropUnreadBody();
  const bool head = msg.method() == bhttp::verb::head;
  if (!send(msg.version(), head, !mustClose)) return next::close;
  if (!mustClose) return next::request;
  return parser->is_done() ? next::close : next::lingerThenClose;
}

base::Result<std::string_view> connection::ReadBody() {
  if (!bodyResult) bodyResult = receiveBody();
  return *bodyResult;
}

base::Result<std::string_view> connection::receiveBody() {
  body.clear();
  if (parser->is_done()) return std::string_view(body);
  const auto length = parser->content_length();
  if (length && *length > MaxBodyBytes) {
    mustClose = true;
    return base::Fail("http: request body too large");
  }
  if (expectsContinue && !sendContinue()) {
    mustClose = true;
    return base::Fail("http: cannot read request body: the connection failed");
  }
  if (length) body.reserve(static_cast<std::size_t>(*length));
  parser->get().body() = bodyTarget{&body, MaxBodyBytes};
  stream.SetInactivityLimit(limits.IdleTimeout);
  error_code ec;
  bhttp::read(stream, buffer, *parser, ec);
  if (!ec) return std::string_view(body);
  mustClose = true;
  if (ec == bhttp::error::body_limit)
    return base::Fail("http: request body too large");
  return base::Fail("http: cannot read request body: " + ec.message());
}

bool connection::sendContinue() {
  bhttp::response<bhttp::empty_body> interim{bhttp::status::continue_, 11};
  stream.SetInactivityLimit(limits.IdleTimeout);
  error_code ec;
  bhttp::write(stream, interim, ec);
  continueSent = !ec;
  return continueSent;
}

void connection::dropUnreadBody() {
  if (parser->is_done() || mustClose) return;
  // A client waiting for "100 Continue" may never send the body.
  if (expectsContinue && !continueSent) {
    mustClose = true;
    return;
  }
  const auto length = parser->content_length();
  if (length && *length > limits.MaxDiscardBytes) {
    mustClose = true;
    return;
  }
  parser->get().body() = bodyTarget{nullptr, limits.MaxDiscardBytes};
  stream.SetInactivityLimit(limits.IdleTimeout);
  error_code ec;
  bhttp::read(stream, buffer, *parser, ec);
  if (ec) mustClose = true;
}

bool connection::send(unsigned version, bool head, bool keepAlive) {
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
  stream.SetInactivityLimit(limits.IdleTimeout);
  error_code ec;
  if (head) {
    bhttp::write_header(stream, serializer, ec);
  } else {
    bhttp::write(stream, serializer, ec);
  }
  writer.SwapBody(res.body());  // the storage serves the next answer
  return !ec;
}

}  // namespace

void serveConnection(int fd, std::shared_ptr<const Server::shared> common) {
  connection(fd, std::move(common)).Run();
}

}  // namespace http
