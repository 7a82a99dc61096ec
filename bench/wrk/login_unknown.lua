-- POST /login for a name no user has; the counting and the summary line are in statuses.lua.
wrk.method = "POST"
wrk.body = '{"name": "nobody-at-all", "password": "guess"}'
wrk.headers["Content-Type"] = "application/json"
dofile(os.getenv("BENCH_WRK_DIR") .. "/statuses.lua")
