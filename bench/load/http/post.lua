-- wrk: POST /api/captcha/new with no body on every connection, and one
-- RESULT line at the end that bench/load/http/run reads.
wrk.method = "POST"
wrk.path = "/api/captcha/new"

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d rps=%.0f p50_us=%d p99_us=%d errors=%d non2xx=%d\n",
    summary.requests, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
