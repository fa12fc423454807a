#!/usr/bin/env bash
# A second host for the SSH deployment tests: a network namespace joined to this one by a veth
# pair, an sshd inside it listening on the namespace's own address, and a throw-away user account
# (key login only) for the remote side. Needs root.
#   sshhost.sh start DIR   prints KEY=VALUE lines (names, address, port, user, key, sshd pid)
#   sshhost.sh stop DIR    stops sshd, removes the namespace, the veth pair and the user
# Names and the 10.x subnet are chosen at random and checked against what exists, so several
# runs can share the machine.
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?folder}

if [ "$cmd" = stop ]; then
  [ -f "$dir/host.env" ] || exit 0
  # shellcheck disable=SC1091
  . "$dir/host.env"
  if [ -n "${SSHD_PID:-}" ] && kill -0 "$SSHD_PID" 2>/dev/null; then
    kill "$SSHD_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$SSHD_PID" 2>/dev/null || break; sleep 0.1; done
  fi
  # Whatever the throw-away user still runs (a lingering session) goes with it, by process id.
  if getent passwd "$SSH_USER" >/dev/null; then
    for p in $(pgrep -u "$SSH_USER" || true); do kill -KILL "$p" 2>/dev/null || true; done
  fi
  ip netns del "$SSH_NETNS" 2>/dev/null || true
  ip link del "$SSH_VETH" 2>/dev/null || true
  userdel -r "$SSH_USER" >/dev/null 2>&1 || true
  rm -f "$dir/host.env"
  exit 0
fi

mkdir -p "$dir"
for _ in $(seq 20); do
  id=$(printf '%05d' $((RANDOM % 100000)))
  ns="zt-dep-$id"; veth="ztd${id}a"; peer="ztd${id}b"; user="ztr$id"
  a=$((200 + RANDOM % 50)); b=$((RANDOM % 250))
  net="10.$a.$b"
  ip netns list | grep -qw "$ns" && continue
  ip link show "$veth" >/dev/null 2>&1 && continue
  ip -4 addr | grep -q " $net\." && continue
  ip -4 route | grep -q "^$net\." && continue
  getent passwd "$user" >/dev/null && continue
  break
done

# Written first, so that "stop" also undoes a start that failed half way.
printf 'SSH_NETNS=%s\nSSH_VETH=%s\nSSH_USER=%s\n' "$ns" "$veth" "$user" > "$dir/host.env"
ip netns add "$ns"
ip link add "$veth" type veth peer name "$peer"
ip link set "$peer" netns "$ns"
ip addr add "$net.1/24" dev "$veth"
ip link set "$veth" up
ip netns exec "$ns" sh -c "ip addr add $net.2/24 dev $peer; ip link set $peer up; ip link set lo up"

useradd -m -s /bin/bash "$user"
usermod -p '*' "$user"  # unlocked, no password that matches: key login only (a test may set one)
home=$(getent passwd "$user" | cut -d: -f6)

ssh-keygen -q -t ed25519 -N '' -f "$dir/key" -C zentrill-test
ssh-keygen -q -t ed25519 -N '' -f "$dir/hostkey" -C zentrill-test-host
install -d -m 700 -o "$user" -g "$user" "$home/.ssh" "$home/bin"
install -m 600 -o "$user" -g "$user" "$dir/key.pub" "$home/.ssh/authorized_keys"
# Commands run over ssh find the user's own programs first (the recording docker stand-in).
printf 'PATH=%s/bin:/usr/local/bin:/usr/bin:/bin\n' "$home" > "$home/.ssh/environment"
chown "$user:$user" "$home/.ssh/environment"

mkdir -p /run/sshd
cat > "$dir/sshd_config" <<CFG
Port 2222
ListenAddress $net.2
HostKey $dir/hostkey
PidFile $dir/sshd.pid
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding yes
GatewayPorts clientspecified
StrictModes no
PermitUserEnvironment yes
AllowUsers $user
Subsystem sftp /usr/lib/openssh/sftp-server
CFG
ip netns exec "$ns" /usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log"
for _ in $(seq 50); do [ -s "$dir/sshd.pid" ] && break; sleep 0.1; done
pid=$(cat "$dir/sshd.pid")

cat > "$dir/host.env" <<ENV
SSH_NETNS=$ns
SSH_VETH=$veth
SSH_HOST_IP=$net.2
SSH_PORT=2222
SSH_USER=$user
SSH_HOME=$home
SSH_KEY=$dir/key
SSHD_PID=$pid
ENV
cat "$dir/host.env"
