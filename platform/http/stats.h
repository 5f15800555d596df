// Process-wide figures of the HTTP servers, for a metrics endpoint: counters
// and gauges that any thread reads at any time without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace http {

// Every Server of the process adds to the same record. Each field is updated
// and read with relaxed order: a reader sees each figure whole, but two
// figures read one after the other need not be from the same instant.
struct Stats {
  // Connections accepted and not yet closed (a gauge).
  std::atomic<std::int64_t> OpenConnections{0};
  // Bytes of request bodies received and held for handlers (a gauge); never
  // above Limits::BodyBudgetBytes for long.
  std::atomic<std::int64_t> BodyBytesHeld{0};

  // Counters of requests or connections refused by each limit.
  // Headers over Limits::MaxHeaderBytes, answered 431.
  std::atomic<std::uint64_t> HeaderTooLarge{0};
  // Headers not complete within Limits::HeaderTimeout; connection closed.
  std::atomic<std::uint64_t> HeaderTimeouts{0};
  // Bodies not complete within Limits::BodyTimeout.
  std::atomic<std::uint64_t> BodyTimeouts{0};
  // Bodies refused because the body budget was spent, answered 503.
  std::atomic<std::uint64_t> BodyBudgetRefusals{0};
  // Connections closed because of Limits::MaxConnections: idle ones closed to
  // make room, and new ones closed for want of an idle one to close.
  std::atomic<std::uint64_t> ConnectionCapClosed{0};
};

// The process-wide record. Never destroyed. Thread-safe.
Stats& GlobalStats();

}  // namespace http
