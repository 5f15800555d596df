# Helpers of the HTTP benchmarks (bench/load/http/run, bench/load/http/cores), sourced
# after they set here, build, server_bin, duration and clients: the checks of
# the tools, a work folder removed at the end with every process started
# here, free ports, the server and nginx on given processors, and wrk runs
# with the serving side's processor time per request.
# shellcheck shell=bash

for tool in wrk nginx taskset /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench/load/http: $tool is missing" >&2; exit 1; }
done
[[ -x $server_bin ]] || { echo "bench/load/http: no server at $server_bin (make build)" >&2; exit 1; }

work=$(mktemp -d /tmp/http-bench-XXXXXX)
pids=()
folders=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work" "${folders[@]}"
}
trap cleanup EXIT INT TERM

# 1000 clients need a descriptor each in wrk and in the server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536 2>/dev/null || true
if (($(ulimit -n) < clients + 200)); then
  echo "bench/load/http: open-files limit $(ulimit -n) is too low for $clients clients" >&2
  exit 1
fi

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
  local port=$1 pid=$2
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || { echo "bench/load/http: process $pid ended" >&2; return 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench/load/http: nothing accepts on port $port" >&2
  return 1
}

# new_folder <base>: sets folder to a new picture folder under base, removed
# at the end. (Not called in $(...), whose subshell would lose the record.)
new_folder() {
  folder=$(mktemp -d "$1/captcha-bench-XXXXXX")
  folders+=("$folder")
}

# pinned <cpu list or empty> <command...>: runs the command in place of the
# (sub)shell that calls it, so that "pinned ... &" leaves the command's own
# process id in $!.
pinned() {
  local cpus=$1
  shift
  if [[ -n $cpus ]]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}

# start_server <cpus> <picture folder> <lifetime>: sets pid and port.
server_env=()
start_server() {
  port=$(free_port)
  local conf=$work/server-$port.conf
  cat >"$conf" <<EOF
bind_host = "127.0.0.1"
bind_port = $port
smtp_host = "localhost"
smtp_port = 2525
smtp_username = "form@example.com"
smtp_password = "bench"
smtp_receiver = "sales@example.com"
captcha_directory = "$2"
captcha_expiration = "$3"
EOF
  # server_env: assignments for the server's environment (LD_PRELOAD=...).
  pinned "$1" env "${server_env[@]}" "$server_bin" -c "$conf" 2>"$work/server-$port.err" &
  pid=$!
  pids+=("$pid")
  wait_port "$port" "$pid"
}

# start_nginx <cpus> <workers>: sets pid and port.
start_nginx() {
  port=$(free_port)
  local prefix=$work/nginx-$port
  mkdir -p "$prefix"
  cat >"$prefix/nginx.conf" <<EOF
daemon off;
worker_processes $2;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    default_type application/json;
    location / { return 200 '{"success":true,"id":"AAAAAAAAAAAAAAAAAAAA"}'; }
  }
}
EOF
  pinned "$1" nginx -p "$prefix" -c "$prefix/nginx.conf" &
  pid=$!
  pids+=("$pid")
  wait_port "$port" "$pid"
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# ticks <pid>: the user and the system processor time of a process and its
# children (nginx's workers), in clock ticks.
ticks() {
  local user=0 system=0 p u s
  for p in "$1" $(ps -o pid= --ppid "$1"); do
    read -r u s < <(awk '{ print $14, $15 }' "/proc/$p/stat" 2>/dev/null || echo 0 0)
    user=$((user + u)) system=$((system + s))
  done
  echo "$user $system"
}
hz=$(getconf CLK_TCK)

# measure <wrk cpus> <threads> <connections> <port> <pid>: prints the RESULT
# line with the serving side's processor time per request added, in all and
# split into user and system time.
measure() {
  local before after line
  before=$(ticks "$5")
  line=$(pinned "$1" wrk -t "$2" -c "$3" -d "$duration" --timeout 10s \
    -s "$here/post.lua" "http://127.0.0.1:$4/api/captcha/new" | grep '^RESULT')
  after=$(ticks "$5")
  echo "$line $(awk -v b="$before" -v a="$after" -v hz="$hz" -v n="$(field "$line" requests)" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    per = n > 0 ? 1e6 / hz / n : 0
    u = (y[1] - x[1]) * per; s = (y[2] - x[2]) * per
    printf "cpu_us=%.1f user_us=%.1f sys_us=%.1f", u + s, u, s
  }')"
}

field() { sed -n "s/.* $2=\([0-9.]*\).*/\1/p" <<<"$1"; }

row() {
  local line=$2
  printf '%-36s %8s %8s %8s %8s %6s %6s\n' "$1" "$(field "$line" rps)" \
    "$(field "$line" p50_us)" "$(field "$line" p99_us)" "$(field "$line" cpu_us)" \
    "$(field "$line" errors)" "$(field "$line" non2xx)"
}

