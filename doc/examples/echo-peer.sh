#!/bin/sh
# An echo peer for a network client's test: serwer-echo on 127.0.0.1 in the background, a wait
# for its port, one client, then SIGTERM. The log rows are in serwer-echo.log.
set -eu
port=${1:-7777}
# setsid: no terminal of its own, so it stays off the terminal this script runs in.
setsid serwer-echo --port "$port" --listen 127.0.0.1 > serwer-echo.log &
server=$!
tries=0
until ncat -z 127.0.0.1 "$port" 2>/dev/null; do   # wait until the port listens
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ] || ! kill -0 "$server" 2>/dev/null; then
        echo "serwer-echo did not start" >&2
        exit 1
    fi
    sleep 0.1
done
reply=$(printf 'hello' | ncat 127.0.0.1 "$port")   # the client under test goes here
kill -TERM "$server"
status=0
wait "$server" || status=$?                         # 143: ended by SIGTERM, as asked
echo "reply: $reply, serwer-echo ended with $status"
[ "$reply" = hello ] && [ "$status" -eq 143 ]
