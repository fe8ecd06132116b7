-- The load of bench/failover.sh: signed-in directory and history requests in
-- turn on every connection, each answer judged against the bodies the
-- cluster gave before any fault (files named by the arguments). done()
-- writes one "kinds" line and one "miss" line per 100 ms step that held an
-- answer other than a right 200, with the wall time of the step.
--   wrk ... -s failover.lua URL -- TOKEN DIRECTORY_FORM HISTORY_FORM
--          DIRECTORY_BODY_FILE HISTORY_BODY_FILE OUT_FILE
local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } velmora_timespec;
  int clock_gettime(int clock, velmora_timespec* t);
]]
local now_ts = ffi.new("velmora_timespec")
local function step_now()
  ffi.C.clock_gettime(0, now_ts) -- CLOCK_REALTIME: the script compares with date +%s.%N
  return tonumber(now_ts.tv_sec) * 10 + math.floor(tonumber(now_ts.tv_nsec) / 1e8)
end

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

local function slurp(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

function init(args)
  local headers = {
    ["Content-Type"] = "application/x-www-form-urlencoded",
    ["Cookie"] = "User_tokey=" .. args[1],
  }
  requests = {
    wrk.format("POST", "/Data/Device_Sensor_List", headers, args[2]),
    wrk.format("POST", "/Data/Device_Sensor_Data_More", headers, args[3]),
  }
  expected = { slurp(args[4]), slurp(args[5]) }
  out_file = args[6]
  turn, right, wrong, unavailable, other = 0, 0, 0, 0, 0
  misses = {} -- step -> count
  first_wrong = ""
end

function request()
  turn = turn % 2 + 1
  return requests[turn]
end

function response(status, headers, body)
  if status == 200 and (body == expected[1] or body == expected[2]) then
    right = right + 1
    return
  end
  local step = step_now()
  misses[step] = (misses[step] or 0) + 1
  if status == 200 then
    wrong = wrong + 1
    if first_wrong == "" then first_wrong = body end
  elseif status == 503 and headers["Retry-After"] ~= nil then
    unavailable = unavailable + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local out = assert(io.open(threads[1]:get("out_file"), "w"))
  local r, w, u, o = 0, 0, 0, 0
  local steps = {}
  local sample = ""
  for _, t in ipairs(threads) do
    r, w = r + t:get("right"), w + t:get("wrong")
    u, o = u + t:get("unavailable"), o + t:get("other")
    for step, count in pairs(t:get("misses")) do steps[step] = (steps[step] or 0) + count end
    if sample == "" then sample = t:get("first_wrong") end
  end
  local e = summary.errors
  local socket_errors = e.connect + e.read + e.write + e.timeout
  out:write(string.format("kinds %d %d %d %d %d\n", r, w, u, o + socket_errors,
    math.floor(summary.requests / (summary.duration / 1e6))))
  -- Socket errors have no answer and no time: they count as "other".
  for step, count in pairs(steps) do out:write(string.format("miss %.1f %d\n", step / 10, count)) end
  if sample ~= "" then out:write("wrong-sample " .. sample:sub(1, 300):gsub("\n", " ") .. "\n") end
  out:close()
end
