-- POST /completeTask with the body below; the counting and the summary line are in statuses.lua.
wrk.method = "POST"
wrk.body = '{"uid": 1, "tid": 1, "time": "2026-12-20 10:00:00", "pointsGained": 10}'
wrk.headers["Content-Type"] = "application/json"
dofile(os.getenv("BENCH_WRK_DIR") .. "/statuses.lua")
