-- Counts reply statuses in every wrk thread and prints one summary line that the load
-- script parses. wrk's own error count treats 3xx as success; a 304 from an insert route
-- is a failed insert, so anything outside 200..299 is counted here as non-2xx.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

statuses = {}

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
  local merged = {}
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("statuses") or {}) do
      merged[status] = (merged[status] or 0) + count
    end
  end
  local non2xx, parts, keys = 0, {}, {}
  for status in pairs(merged) do table.insert(keys, status) end
  table.sort(keys)
  for _, status in ipairs(keys) do
    if status < 200 or status > 299 then non2xx = non2xx + merged[status] end
    table.insert(parts, string.format("%d:%d", status, merged[status]))
  end
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d max_us=%d non2xx=%d " ..
    "socket_errors=%d statuses=%s\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    latency.max, non2xx, e.connect + e.read + e.write + e.timeout,
    #parts > 0 and table.concat(parts, ",") or "none"))
end
