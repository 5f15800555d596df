// Result<T>: the value of an operation that can fail in an ordinary way, or
// the Error that says why. The member names follow std::expected so that a
// later switch to it stays mechanical.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// Kinds of failure that some caller branches on. Everything else is Failed.
enum class Code {
  Failed,     // any failure no caller tells apart
  NotFound,   // the file, id or entry does not exist
  Closed,     // the peer ended the stream (end of file on a socket)
  Timeout,    // a time limit passed
  Exists,     // the name is taken (an exclusive create, a rename that
              // replaces nothing)
  Transient,  // a passing shortage (descriptors, memory, an I/O error): it
              // says nothing of the thing asked for; try again later
};

struct Error {
  Code code = Code::Failed;
  std::string message;  // complete, human-readable, with its context
};

// Shorthand for the common case of an uncategorised failure.
inline Error Fail(std::string message) {
  return Error{Code::Failed, std::move(message)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // REQUIRES: has_value().
  T& value() & { return assertValue(), std::get<0>(state); }
  const T& value() const& { return assertValue(), std::get<0>(state); }
  T&& value() && { return assertValue(), std::get<0>(std::move(state)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !has_value().
  const Error& error() const& {
    assert(!has_value());
    return std::get<1>(state);
  }
  Error&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state));
  }

 private:
  void assertValue() const { assert(has_value()); }
  std::variant<T, Error> state;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failure(std::move(error)) {}

  bool has_value() const { return !failure.has_value(); }
  explicit operator bool() const { return has_value(); }

  // REQUIRES: !has_value().
  const Error& error() const& {
    assert(!has_value());
    return *failure;
  }
  Error&& error() && {
    assert(!has_value());
    return std::move(*failure);
  }

 private:
  std::optional<Error> failure;
};

}  // namespace base
