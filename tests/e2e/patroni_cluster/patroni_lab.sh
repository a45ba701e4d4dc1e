#!/usr/bin/env bash
# A two-node Patroni cluster (etcd 3.4, Patroni 3.x, PostgreSQL 15) on
# loopback, for the end-to-end tests.
#
#   patroni_lab.sh up LAB     start etcd, pg1 (the leader), then pg2 (a
#                             streaming replica); returns when both are ready
#   patroni_lab.sh down LAB   stop everything started by up and remove LAB
#
# Ports come from the environment: ETCD_CLIENT ETCD_PEER API1 API2 PG1 PG2.
# With SEPARATE_HOSTS=1 each node runs as on a host of its own: its agent
# (and so its server) in a mount namespace of its own in which LAB/node is
# that node's LAB/host1 or LAB/host2, so that both data directories are
# LAB/node/data and each namespace sees only its own.
# LAB must exist and be reachable by the postgres account.  Run as root.
# pg2 advertises its server as "localhost", so that the two members' hosts
# differ although both listen on 127.0.0.1.
set -euo pipefail

cmd=$1
lab=$2
log() { echo "patroni_lab: $*" >&2; }

# GET http://127.0.0.1:<port><path> answers 200.
ok() { curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$1$2" | grep -qx 200; }

# Waits until "$@" succeeds, at most $limit seconds.
wait_for() {
    local limit=$1 what=$2
    shift 2
    for ((i = 0; i < limit * 5; i++)); do
        if "$@"; then return 0; fi
        sleep 0.2
    done
    log "timed out waiting for $what"
    tail -n 30 "$lab"/log/*.log >&2 || true
    return 1
}

# The node's data directory as its server sees it.
data_dir() { if [ "${SEPARATE_HOSTS:-}" = 1 ]; then echo "$lab/node/data"; else echo "$lab/data/$1"; fi; }
# ... and as this namespace sees it.
host_data_dir() { if [ "${SEPARATE_HOSTS:-}" = 1 ]; then echo "$lab/host${1#pg}/data"; else echo "$lab/data/$1"; fi; }

node_config() {  # name api_port pg_port advertised_host
    cat <<YML
scope: kvlab
namespace: /service/
name: $1
restapi: {listen: 127.0.0.1:$2, connect_address: 127.0.0.1:$2}
etcd3: {hosts: 127.0.0.1:$ETCD_CLIENT}
bootstrap:
  dcs:
    ttl: 20
    loop_wait: 2
    retry_timeout: 5
    maximum_lag_on_failover: 1048576
    postgresql:
      use_pg_rewind: true
      use_slots: true
      parameters:
        wal_level: replica
        hot_standby: "on"
        wal_log_hints: "on"
        max_wal_senders: 10
        max_replication_slots: 10
        archive_mode: "on"
        archive_timeout: 60
        archive_command: "test ! -f $lab/archive/%f && cp %p $lab/archive/%f"
        checkpoint_completion_target: 0
        fsync: "off"
      recovery_conf:
        restore_command: "cp $lab/archive/%f %p"
  initdb: [{encoding: UTF8}, data-checksums, {auth-local: trust}, {auth-host: scram-sha-256}]
postgresql:
  listen: 127.0.0.1:$3
  connect_address: $4:$3
  data_dir: $(data_dir "$1")
  bin_dir: /usr/lib/postgresql/15/bin
  pgpass: $lab/run/pgpass-$1
  # Patroni writes restore_command on replicas only; the module's readiness
  # check wants it on the leader too, and either node may lead.
  custom_conf: $lab/custom.conf
  pg_hba: ["local all all trust", "host replication replicator 127.0.0.1/32 scram-sha-256",
           "host replication replicator ::1/128 scram-sha-256",
           "host all all 127.0.0.1/32 scram-sha-256", "host all all ::1/128 scram-sha-256"]
  authentication:
    superuser: {username: postgres, password: superpass}
    replication: {username: replicator, password: replpass}
    rewind: {username: rewinder, password: rewindpass}
  parameters: {unix_socket_directories: $lab/run}
tags: {nofailover: false, noloadbalance: false, clonefrom: false, nosync: false}
YML
}

start_node() {  # name
    # setpriv execs, so that the recorded pid is the agent's own.  The
    # program is started by its own name (its #! line names
    # /usr/bin/python3), so that its command name is patroni.
    local agent=(env -i PATH=/usr/bin:/bin HOME=/var/lib/postgresql LANG=C.UTF-8
        setpriv --reuid=postgres --regid=postgres --init-groups /usr/bin/patroni "$lab/$1.yml")
    if [ "${SEPARATE_HOSTS:-}" = 1 ]; then
        # unshare and sh exec too; the bind mount is made as root, before
        # the agent drops to postgres.
        unshare --mount --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
            sh "$lab/host${1#pg}" "$lab/node" "${agent[@]}" >"$lab/log/$1.log" 2>&1 </dev/null &
    else
        "${agent[@]}" >"$lab/log/$1.log" 2>&1 </dev/null &
    fi
    echo $! >"$lab/$1.pid"
}

streaming() { curl -s -m 2 "http://127.0.0.1:$API1/" | grep -q '"state": "streaming"'; }

case $cmd in
up)
    mkdir -p "$lab"/{etcd,data,archive,run,log,node,host1,host2}
    chmod 755 "$lab"
    chmod 700 "$lab/etcd" "$lab/host1" "$lab/host2"
    chown postgres: "$lab"/{data,archive,run,log,host1,host2}
    node_config pg1 "$API1" "$PG1" 127.0.0.1 >"$lab/pg1.yml"
    node_config pg2 "$API2" "$PG2" localhost >"$lab/pg2.yml"
    echo "restore_command = 'cp $lab/archive/%f %p'" >"$lab/custom.conf"
    chown postgres: "$lab"/pg{1,2}.yml "$lab/custom.conf"
    etcd --name kvlab --data-dir "$lab/etcd" \
        --listen-client-urls "http://127.0.0.1:$ETCD_CLIENT" --advertise-client-urls "http://127.0.0.1:$ETCD_CLIENT" \
        --listen-peer-urls "http://127.0.0.1:$ETCD_PEER" --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER" \
        --initial-cluster "kvlab=http://127.0.0.1:$ETCD_PEER" --initial-cluster-state new \
        --initial-cluster-token kvlab >"$lab/log/etcd.log" 2>&1 </dev/null &
    echo $! >"$lab/etcd.pid"
    wait_for 20 etcd ok "$ETCD_CLIENT" /health
    # One node after the other: started together, either may win the
    # bootstrap.
    start_node pg1
    wait_for 40 "pg1 as leader" ok "$API1" /primary
    start_node pg2
    wait_for 40 "pg2 as replica" ok "$API2" /replica
    wait_for 40 "streaming replication" streaming
    ;;
down)
    # The postmasters are detached from their agents: note them first.
    pids=()
    for n in pg1 pg2; do
        pidfile=$(host_data_dir "$n")/postmaster.pid
        [ -f "$pidfile" ] && pids+=("$(head -n 1 "$pidfile")")
    done
    agents=()
    for n in pg1 pg2; do [ -f "$lab/$n.pid" ] && agents+=("$(cat "$lab/$n.pid")"); done
    # An agent stops its server (fast) when terminated.
    for p in "${agents[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    alive() { for p in "$@"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
    for ((i = 0; i < 100; i++)); do alive "${agents[@]}" "${pids[@]}" || break; sleep 0.2; done
    for p in "${agents[@]}" "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
    if [ -f "$lab/etcd.pid" ]; then
        etcd=$(cat "$lab/etcd.pid")
        kill -TERM "$etcd" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do alive "$etcd" || break; sleep 0.2; done
        kill -KILL "$etcd" 2>/dev/null || true
    fi
    rm -rf "$lab"
    ;;
*)
    echo "usage: $0 up|down LAB" >&2
    exit 2
    ;;
esac
