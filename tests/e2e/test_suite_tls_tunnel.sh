#!/usr/bin/env bash
# The deployment README's Security section shows: the agent reaches the
# server only through a TLS tunnel with certificates checked on both ends
# (socat), and the server accepts connections only from the tunnel's end
# (--allow). The run ends 0 with a replica equal to the disk under the
# tunnel's address; a direct connection from the agent's address is closed
# at accept; plain bytes or a client without a certificate sent to the
# tunnel never reach the server. Runs under libfaketime (100x). Exit 77 when
# the testbed cannot run here or socat is missing.
source "$(dirname "$0")/testbed.sh"
tb_init "$@"
command -v socat >/dev/null || { echo "skip: socat missing"; exit 77; }
command -v python3 >/dev/null || { echo "skip: python3 missing"; exit 77; }

tb_make_disk sdx 48 none 512 91 || exit 1
tb_scenario_setup --no-server || exit 1
tls=$TB_WORK/tls
mkdir -p "$tls"
# One self-signed certificate for each end; each end trusts only the other's.
for who in server agent; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bf-$who" \
    -keyout "$tls/$who.key" -out "$tls/$who.crt" 2>/dev/null || exit 1
  cat "$tls/$who.key" "$tls/$who.crt" >"$tls/$who.pem"
done
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bf-stranger" \
  -keyout "$tls/stranger.key" -out "$tls/stranger.crt" 2>/dev/null || exit 1
cat "$tls/stranger.key" "$tls/stranger.crt" >"$tls/stranger.pem"

# The server: reachable on 127.0.0.2 only, and only from 127.0.0.2.
mkdir -p "$srv" && chmod 700 "$srv"
"$BF_SERVER_EXE" --dir "$srv" --listen 127.0.0.2:3389 --allow 127.0.0.2 >"$TB_WORK/server.log" 2>&1 &
echo $! >"$TB_WORK/server.pid"
tb_wait_for '(exec 3<>/dev/tcp/127.0.0.2/3389) 2>/dev/null' 10 || { cat "$TB_WORK/server.log"; exit 1; }
# Server side of the tunnel: TLS on 127.0.0.5:4433, client certificate required.
socat OPENSSL-LISTEN:4433,bind=127.0.0.5,fork,reuseaddr,cert="$tls/server.pem",cafile="$tls/agent.crt",verify=1 \
  TCP:127.0.0.2:3389,bind=127.0.0.2 2>"$TB_WORK/socat-server.err" &
server_tunnel=$!
# Agent side: the address the agent is given, forwarded over TLS.
socat TCP-LISTEN:3389,bind=127.0.0.1,fork,reuseaddr \
  OPENSSL:127.0.0.5:4433,cert="$tls/agent.pem",cafile="$tls/server.crt",commonname=bf-server,verify=1 \
  2>"$TB_WORK/socat-agent.err" &
agent_tunnel=$!
tb_wait_for '(exec 3<>/dev/tcp/127.0.0.1/3389) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.5/4433) 2>/dev/null' 10 || exit 1

tb_run_agent "$agent" --faketime 127.0.0.1
peer=$TB_E2E_DIR/tools/hostile_peer.py

# What an attacker on the network can do: connect straight to the server
# from the agent's address, or send the protocol's bytes to the tunnel.
direct=$(python3 - "$peer" <<'PY' 2>&1
import sys, socket
sys.path.insert(0, sys.argv[1].rsplit("/", 1)[0])
from hostile_peer import block_message, read_reply
s = socket.create_connection(("127.0.0.2", 3389), source_address=("127.0.0.1", 0))
s.settimeout(5)
try:
    s.sendall(block_message(0, 0, b"x" * 4096))
    print("reply" if read_reply(s) else "closed")
except OSError as e:
    print("closed", e)
PY
)
plain=$(python3 - "$peer" <<'PY' 2>&1
import sys, socket
sys.path.insert(0, sys.argv[1].rsplit("/", 1)[0])
from hostile_peer import block_message
s = socket.create_connection(("127.0.0.5", 4433))
s.settimeout(5)
try:
    s.sendall(block_message(0, 0, b"p" * 4096))
    print("answered" if s.recv(100) else "closed")
except OSError as e:
    print("closed", e)
PY
)
opened=$(grep -c "connection open" "$TB_WORK/server.log")
stranger=$(printf 'hello' | timeout 10 socat - OPENSSL:127.0.0.5:4433,cert="$tls/stranger.pem",cafile="$tls/server.crt",commonname=bf-server,verify=1 2>&1)

tb_wait_for 'grep -qi certificate "$TB_WORK/socat-server.err"' 5
opened_after=$(grep -c "connection open" "$TB_WORK/server.log")
kill "$server_tunnel" "$agent_tunnel" 2>/dev/null
wait "$server_tunnel" "$agent_tunnel" 2>/dev/null
echo "direct: $direct; plain bytes to the tunnel: $plain"

tb_check "run through the tunnel ends with status 0" test "$TB_AGENT_STATUS" = 0
tb_check "replica (under the tunnel's address) equals the disk" \
  tb_compare_image "$(tb_disk_image sdx)" "$srv/127.0.0.2/disk0.img"
tb_check "every ledger row acknowledged" test "$(tb_unacked "$db")" = 0
tb_check "only the tunnel's address has a directory" test "$(ls "$srv")" = 127.0.0.2
tb_check "a direct connection is closed at accept" bash -c '[[ $1 == closed* ]]' _ "$direct"
tb_check "the server named it" grep -q "connection refused peer=127.0.0.1 .* reason=address not allowed" "$TB_WORK/server.log"
tb_check "plain bytes to the tunnel get no answer" bash -c '[[ $1 == closed* ]]' _ "$plain"
echo "client with a stranger's certificate: ${stranger:-(nothing)}"
tb_check "the tunnel refused a client certificate it does not know" grep -qi "certificate" "$TB_WORK/socat-server.err"
tb_check "so that client never reached the server" test "$opened" = "$opened_after"
tb_check "neither reached the server as an agent" bash -c '! grep -q "agent=127.0.0.1 " "$1"' _ "$TB_WORK/server.log"
tb_done
