-- Prints one machine-readable line at the end of a wrk run, in fixed units, for bench scripts:
--   RESULT <requests per second> <p50 latency in us> <p99 latency in us> <requests> <errors>
-- errors counts connect, read, write, timeout errors and answers with a status other than 2xx.
done = function(summary, latency, requests)
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.timeout + e.status
  io.write(string.format("RESULT %.1f %d %d %d %d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99),
    summary.requests, errors))
end
