-- POST /login with the body below; the counting and the summary line are in statuses.lua.
wrk.method = "POST"
wrk.body = '{"name": "hashed05", "password": "secret05"}'
wrk.headers["Content-Type"] = "application/json"
dofile(os.getenv("BENCH_WRK_DIR") .. "/statuses.lua")
