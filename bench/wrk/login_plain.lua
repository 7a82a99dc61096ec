-- POST /login with the body below; the counting and the summary line are in statuses.lua.
wrk.method = "POST"
wrk.body = '{"name": "user050", "password": "pw050"}'
wrk.headers["Content-Type"] = "application/json"
dofile(os.getenv("BENCH_WRK_DIR") .. "/statuses.lua")
