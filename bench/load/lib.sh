# Shell functions shared by the load scripts in this folder; sourced, not run.
#
# The caller sets: duration (seconds per wrk run), wrk_threads, clk_tck
# (getconf CLK_TCK) and pids (an array the caller's exit trap kills);
# wrk_expect_ok=1 reports runs that got error answers; wrk_cpus, when set,
# pins wrk to those cores, and nginx_workers sets nginx's worker count
# (default: one per core).

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listening on port $1" >&2
  return 1
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# CPU ticks (user + system) of a process and its children that still run:
# nginx's workers are children of its master. A child may end between the
# listing and the read (nginx's cache loader does, a minute after start).
cpu_ticks() {
  local total=0 p t
  for p in "$1" $(pgrep -P "$1" || true); do
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null) || continue
    [[ -n $t ]] && total=$(( total + t ))
  done
  echo "$total"
}

# Writes an nginx configuration to $1 whose files and logs live under $2
# ($2/nginx must exist); $3 is the text of the server blocks. Access logs
# are off unless a server block turns its own on.
nginx_conf() {
  local conf=$1 dir=$2 servers=$3
  cat >"$conf" <<CONF
daemon off;
master_process on;
worker_processes ${nginx_workers:-$(nproc)};
user root;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log crit;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  default_type application/octet-stream;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
$servers
}
CONF
}

# One wrk run against one server; extra arguments go to wrk before the URL.
# Prints: rps mbs p50_ms p99_ms server_cpu_s_per_1k client_cpu_fraction
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.2f", n }'
}
run_wrk() {
  local pid=$1 conns=$2 url=$3 out before after
  shift 3
  before=$(cpu_ticks "$pid")
  # `times` in the subshell reports the CPU its child (wrk) used.
  local pin=()
  [[ -n ${wrk_cpus:-} ]] && pin=(taskset -c "$wrk_cpus")
  out=$( ("${pin[@]}" wrk -t"$wrk_threads" -c"$conns" -d"${duration}s" --latency "$@" "$url"; times) 2>&1 )
  after=$(cpu_ticks "$pid")
  local rps mbs reqs p50 p99 client
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  mbs=$(awk '/^Transfer\/sec:/ {
    v=$2; u=substr(v, length(v)-1); n=substr(v, 1, length(v)-2);
    if (u=="GB") n*=1024; else if (u=="KB") n/=1024; else if (u!="MB") n/=1048576;
    printf "%.1f", n }' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  p50=$(to_ms "$(awk '$1=="50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")")
  # wrk counts a non-2xx/3xx answer without failing: where every answer
  # should succeed (wrk_expect_ok=1), such a run measured some other path.
  if [[ ${wrk_expect_ok:-0} == 1 ]] && grep -q 'Non-2xx or 3xx responses' <<<"$out"; then
    echo "wrk: $url answered with errors:" >&2
    grep 'Non-2xx' <<<"$out" >&2
  fi
  # The last line of `times` holds the children's user and system time, as
  # "XmY.YYYs XmY.YYYs".
  client=$(tail -1 <<<"$out" | awk -v d="$duration" -v t="$wrk_threads" '{
    s = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); s += a[1] * 60 + a[2] + 0 }
    printf "%.2f", s / d / t }')
  local cpu_per_k
  cpu_per_k=$(awk -v a="$before" -v b="$after" -v hz="$clk_tck" -v r="$reqs" \
    'BEGIN { if (r > 0) printf "%.4f", (b - a) / hz / (r / 1000); else print "n/a" }')
  echo "$rps $mbs $p50 $p99 $cpu_per_k $client"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# "a/b" to three places, 0 when b is zero.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print 0 }'; }
# True when a client CPU fraction says wrk, not the server, was the limit.
client_saturated() { awk -v c="$1" 'BEGIN { exit !(c > 0.9) }'; }

# SHA-256 throughput of all cores in MB/s (10^6 bytes), on 1 MiB blocks:
# the bound of any server that hashes every byte it sends.
sha256_ceiling_mbs() {
  openssl speed -evp sha256 -multi "$(nproc)" -seconds 2 -bytes 1048576 2>/dev/null |
    awk '/^sha256/ {sub(/k$/, "", $2); printf "%.0f", $2 / 1000}'
}

# 20 requests at once for the document at $1, with one curl, asking for
# gzip as npm does; each answer's "status bytes seconds" goes to $2. Prints
# a line of the answers, the wall time, the body sizes and curl's CPU (it
# runs the 20 transfers on one thread: CPU over wall is the share of its
# one core it used); a burst whose client used nearly all of it is void.
# Call it in $(...), so the children `times` reports are this curl alone.
npm_gzip=(-H 'Accept-Encoding: gzip,deflate')
# 20 concurrent GETs of one packument, spread over BURST_CLIENTS (4) curl
# processes: one curl reading 20 bodies of several MB used its whole core on
# warm bursts, which then measured the client, not the proxy. The client's
# CPU is the sum over its processes, against the cores they can use.
packument_burst() {
  local url=$1 out=$2 args=() i p
  local procs=${BURST_CLIENTS:-4}
  for i in $(seq $((20 / procs))); do args+=(-o /dev/null "$url"); done
  local t0=${EPOCHREALTIME/./}
  for ((p = 0; p < procs; p++)); do
    curl -s --no-progress-meter --parallel --parallel-immediate --parallel-max 20 \
      -w '%{http_code} %{size_download} %{time_total}\n' "${npm_gzip[@]}" "${args[@]}" >"$out.$p" &
  done
  wait
  local t1=${EPOCHREALTIME/./}
  cat "$out".[0-9]* >"$out"
  rm -f "$out".[0-9]*
  # Straight to a file: `times` inside $(...) would report that subshell.
  times >"$out.times"
  local used
  used=$(tail -1 "$out.times")
  local ok sizes wall client note=
  ok=$(grep -c '^200 ' "$out" || true)
  sizes=$(awk '{print $2}' "$out" | sort -u | tr '\n' ' ')
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print (b-a)/1e6}')
  client=$(awk -v w="$wall" '{
    s = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); s += a[1] * 60 + a[2] + 0 }
    printf "%.2f", (w > 0 ? s / w : 0) }' <<<"$used")
  if client_saturated "$(awk -v c="$client" -v n="$procs" 'BEGIN{print c/n}')"; then note="; void: client saturated"; fi
  printf '%d/20 answered 200 in %.3f s in total (body sizes: %s; client CPU %.0f%% of a core over %d processes%s)' \
    "$ok" "$wall" "$sizes" "$(awk -v c="$client" 'BEGIN{print c*100}')" "$procs" "$note"
}
