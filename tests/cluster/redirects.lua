-- wrk script of the cluster test's load phase (throughput.py): GET /{token} for tokens picked at
-- random from a file of stored tokens, one a line, and every answer counted by its status; a
-- 503 is counted as "503+Retry-After" when it carries that header and as "503" when it does not.
-- At the end one line "RESULT {json}" with the counts, wrk's own error counts and the latency.
--
--   wrk ... -s redirects.lua URL -- TOKENS SEED

local threads = {}

function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  tokens = {}
  for line in io.lines(args[1]) do
    if #line > 0 then tokens[#tokens + 1] = line end
  end
  if #tokens == 0 then error("no tokens in " .. args[1]) end
  math.randomseed(tonumber(args[2]) * 1000 + id)
  counts = {}
end

function request()
  return wrk.format("GET", "/" .. tokens[math.random(#tokens)])
end

function response(status, headers, body)
  local key = tostring(status)
  if status == 503 then
    for name, _ in pairs(headers) do
      if string.lower(name) == "retry-after" then
        key = "503+Retry-After"
        break
      end
    end
  end
  counts[key] = (counts[key] or 0) + 1
end

function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for key, n in pairs(thread:get("counts")) do total[key] = (total[key] or 0) + n end
  end
  local parts = {}
  for key, n in pairs(total) do parts[#parts + 1] = string.format('"%s": %d', key, n) end
  local e = summary.errors
  io.write(string.format(
    'RESULT {"requests": %d, "duration_us": %d, "statuses": {%s}, "connect": %d, "read": %d, ' ..
    '"write": %d, "timeout": %d, "p50_us": %d, "p99_us": %d, "max_us": %d}\n',
    summary.requests, summary.duration, table.concat(parts, ", "), e.connect, e.read, e.write,
    e.timeout, latency:percentile(50), latency:percentile(99), latency.max))
end
